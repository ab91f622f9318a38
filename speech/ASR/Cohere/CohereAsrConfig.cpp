/*
 * Maps each recognizer language to its code, English name and vocabulary token, and builds the
 * decoder prompt from that token. All lookups go through one constant table whose row number is
 * the enum value, so the table, the enum and the list of cases must keep the same order.
 */
#include "speech/ASR/Cohere/CohereAsrConfig.h"

namespace kelvane {

namespace {

struct LanguageRow {
    const char* rawValue;
    const char* englishName;
    int tokenId;
};

// In case order.
constexpr std::array<LanguageRow, CohereAsrConfig::Language::caseCount> languageRows{{
    {"en", "English", 62},
    {"fr", "French", 69},
    {"de", "German", 76},
    {"es", "Spanish", 169},
    {"it", "Italian", 97},
    {"pt", "Portuguese", 149},
    {"nl", "Dutch", 60},
    {"pl", "Polish", 148},
    {"el", "Greek", 77},
    {"ar", "Arabic", 28},
    {"ja", "Japanese", 98},
    {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194},
    {"ko", "Korean", 110},
}};

// The index is not checked: a value outside the enum would read past the table.
const LanguageRow& row(CohereAsrConfig::Language language) { return languageRows[static_cast<std::size_t>(language.value())]; }

} // namespace

// The matching row number becomes the enum value: "es" is found at k = 3, which is spanish, whose
// token is 169.
std::optional<CohereAsrConfig::Language> CohereAsrConfig::Language::fromRawValue(std::string_view rawValue) {
    for (std::size_t k = 0; k < caseCount; ++k)
        if (rawValue == languageRows[k].rawValue) return Language(static_cast<Case>(k));
    return std::nullopt;
}

const std::array<CohereAsrConfig::Language, CohereAsrConfig::Language::caseCount>& CohereAsrConfig::Language::allCases() {
    static const std::array<Language, caseCount> all{english, french, german, spanish,  italian, portuguese, dutch,
                                                     polish,  greek,  arabic, japanese, chinese, vietnamese, korean};
    return all;
}

std::string CohereAsrConfig::Language::rawValue() const { return row(*this).rawValue; }
std::string CohereAsrConfig::Language::englishName() const { return row(*this).englishName; }
int CohereAsrConfig::Language::tokenId() const { return row(*this).tokenId; }

// Order and length matter, since the decoder is fed one token per position. English gives 13764,
// 7, 4, 16, 62, 62, 5, 9, 11, 13.
std::vector<int> CohereAsrConfig::Language::promptSequence() const {
    using T = SpecialTokens;
    const int language = tokenId();
    return {T::wordBoundary, T::startOfContext, T::startToken,  T::emoUndefined, language, language,
            T::pnc,          T::noitn,          T::notimestamp, T::nodiarize};
}

} // namespace kelvane
