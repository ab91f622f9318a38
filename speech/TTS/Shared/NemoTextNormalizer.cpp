/*
 * Passes text through a C grammar normaliser and returns it as an owned std::string.
 * NemoTextNormalizer::normalize turns the Language into its code, calls run on the binding, and
 * falls back to the input when run gives nothing.
 */
#include "speech/TTS/Shared/NemoTextNormalizer.h"

#include "platform/text/Utf8.h"
#include "speech/textnorm/textnorm.h"

#include <array>
#include <cstring>

namespace kelvane {

namespace {

// Indexed by Language::Case, in both directions, so the order must be that of the enum: japanese
// is 2 and gives "ja".
constexpr std::array<const char*, 7> languageCodes = {"en", "zh", "ja", "fr", "es", "de", "hi"};

} // namespace

GrammarNormalizerBinding GrammarNormalizerBinding::builtIn() { return {nemo_tn_fst, nemo_free_string}; }

std::optional<std::string> GrammarNormalizerBinding::run(const std::string& text, const std::string& lang) const {
    char* result = normalize(text.c_str(), lang.c_str());
    if (!result) return std::nullopt;
    // Must come before freeString, after which `result` may no longer be read.
    std::string copy = tolvek::text::sanitizeUtf8(std::string_view(result, std::strlen(result)));
    freeString(result);
    return copy;
}

std::optional<NemoTextNormalizer::Language> NemoTextNormalizer::Language::fromRawValue(std::string_view rawValue) {
    for (std::size_t i = 0; i < languageCodes.size(); ++i) {
        if (rawValue == languageCodes[i]) return Language(static_cast<Case>(i));
    }
    return std::nullopt;
}

std::string NemoTextNormalizer::Language::rawValue() const { return languageCodes[static_cast<std::size_t>(value_)]; }

std::string NemoTextNormalizer::normalize(const std::string& text, Language language, const GrammarNormalizerBinding& grammar) {
    return grammar.run(text, language.rawValue()).value_or(text);
}

} // namespace kelvane
