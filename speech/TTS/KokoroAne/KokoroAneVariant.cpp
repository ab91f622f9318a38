/*
 * Maps each language variant to its name, repository, default voice, voice-pack path and required
 * files. The switches cover the three cases and fall back to English for a value outside them.
 */
#include "speech/TTS/KokoroAne/KokoroAneVariant.h"

#include "speech/Shared/Download/ModelNames.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"

namespace kelvane {

// Compares with the rawValue() of each case, so both directions share one spelling. The match is
// exact: "mandarin" is found, while "Mandarin" or an empty string gives nothing.
std::optional<KokoroAneVariant> KokoroAneVariant::fromRawValue(std::string_view rawValue) {
    for (KokoroAneVariant variant : allCases()) {
        if (variant.rawValue() == rawValue) return variant;
    }
    return std::nullopt;
}

const std::array<KokoroAneVariant, KokoroAneVariant::caseCount>& KokoroAneVariant::allCases() {
    static const std::array<KokoroAneVariant, caseCount> cases{english, mandarin, japanese};
    return cases;
}

std::string KokoroAneVariant::rawValue() const {
    switch (value_) {
    case english: return "english";
    case mandarin: return "mandarin";
    case japanese: return "japanese";
    }
    return "english";
}

Repo KokoroAneVariant::repo() const {
    switch (value_) {
    case english: return Repo::kokoroAne;
    case mandarin: return Repo::kokoroAneZh;
    case japanese: return Repo::kokoroAneJa;
    }
    return Repo::kokoroAne;
}

std::string KokoroAneVariant::defaultVoice() const {
    switch (value_) {
    case english: return KokoroAneConstants::defaultVoice;
    case mandarin: return KokoroAneConstants::defaultVoiceMandarin;
    case japanese: return KokoroAneConstants::defaultVoiceJapanese;
    }
    return KokoroAneConstants::defaultVoice;
}

bool KokoroAneVariant::useVoicesSubdir() const { return value_ != english; }

std::string KokoroAneVariant::voicePackRelativePath(const std::string& voice) const {
    // For example, English "af_heart" gives "af_heart.bin" and Mandarin "zf_001" gives
    // "voices/zf_001.bin". The voice name goes in unchanged.
    return (useVoicesSubdir() ? "voices/" : "") + voice + ".bin";
}

// Returns a reference to a set owned by ModelNames, so callers that want to change it must copy
// it.
const std::set<std::string>& KokoroAneVariant::requiredModels() const {
    switch (value_) {
    case english: return ModelNames::KokoroAne::requiredModels();
    case mandarin: return ModelNames::KokoroAne::requiredModelsZh();
    case japanese: return ModelNames::KokoroAne::requiredModelsJa();
    }
    return ModelNames::KokoroAne::requiredModels();
}

} // namespace kelvane
