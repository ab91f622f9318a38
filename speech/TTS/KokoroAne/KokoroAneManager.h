#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/LexiconAssetCache.h"
#include "speech/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/KokoroAneManagerOptions.h"
#include "speech/TTS/KokoroAne/KokoroAneVariant.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.h"
#include "speech/TTS/Shared/NemoTextNormalizer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvane {

// Kokoro speech for one language variant: English and Mandarin text through their front
// ends, Japanese from ready phoneme strings only, each call one utterance of at most 510
// phoneme characters and 2000 frames (callers split longer text). Results are 24 kHz mono
// samples with stage timings, or 16-bit WAV bytes (peak-normalised except for Japanese).
//
// Calls may come from several threads; the manager's own fields are guarded by a lock that
// is never held across loading, phonemizing or synthesis.
class KokoroAneManager {
public:
    using Options = KokoroAneManagerOptions;

    // Uses `modelStore` when given (whatever its variant); otherwise makes a store over
    // `directory` with `computeUnits` (default: the platform version's default). Loads
    // nothing.
    explicit KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice = std::nullopt,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              std::optional<KokoroAneComputeUnits> computeUnits = std::nullopt,
                              std::shared_ptr<KokoroAneModelStore> modelStore = nullptr, Options options = {});

    // Loads the store; for English also fetches and loads the neural G2P and fetches the
    // lexicon; then preloads the named voices. The first error passes on.
    void initialize(const std::optional<std::vector<std::string>>& preloadVoices = std::nullopt);
    bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Replaces the overrides; the next English phonemization builds a phonemizer with them.
    void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
    // Releases the store's contents and the phonemizer; the custom lexicon and voice stay.
    void cleanup();

    std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                         float speed = 1.0f);
    KokoroAneSynthesisResult synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                                float speed = 1.0f);
    // The phoneme string of the variant's front end. Japanese has none and throws
    // KokoroAneError::inputProcessingFailed.
    std::string phonemes(const std::string& text);
    std::vector<std::uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                                     const std::optional<std::string>& voice = std::nullopt, float speed = 1.0f);
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = 1.0f);

    KokoroAneVariant variant() const { return variant_; }
    const std::shared_ptr<KokoroAneModelStore>& store() const { return store_; }
    const AppLogger& logger() const { return logger_; }
    LexiconAssetCache& englishLexiconCache() { return englishLexiconCache_; }
    bool hasEnglishPhonemizer() const;
    std::unordered_map<std::string, std::string> englishCustomLexicon() const;

private:
    std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizerOrBuild();
    KokoroAneSynthesisResult chain(const std::string& phonemes, const std::optional<std::string>& voice, float speed);
    std::vector<std::uint8_t> wav(const KokoroAneSynthesisResult& result) const;

    const AppLogger logger_{"KokoroAneManager"};
    std::shared_ptr<KokoroAneModelStore> store_;
    KokoroAneVariant variant_;
    std::string defaultVoice_;
    std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_;
    std::unordered_map<std::string, std::string> englishCustomLexicon_;
    LexiconAssetCache englishLexiconCache_;
    Options options_;
    mutable std::mutex mutex_;
};

} // namespace kelvane
