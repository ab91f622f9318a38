/*
 * Ties each language to its two-letter code and its script through one constant table in which the
 * row number is the enumeration value. Lookups by language index the table directly, while the
 * lookup by code scans it and turns the row number back into a language.
 */
#include "speech/Shared/Language.h"

namespace kelvane::LanguageInfo {

namespace {

struct Entry {
    std::string_view code;
    Script script;
};

// Indexed by the enumeration's value, which follows `allCases`.
constexpr std::array<Entry, 28> kTable = {{
    {"en", Script::latin},    {"es", Script::latin},    {"fr", Script::latin},    {"de", Script::latin},    {"it", Script::latin},
    {"pt", Script::latin},    {"ro", Script::latin},    {"nl", Script::latin},    {"da", Script::latin},    {"sv", Script::latin},
    {"fi", Script::latin},    {"hu", Script::latin},    {"et", Script::latin},    {"lv", Script::latin},    {"lt", Script::latin},
    {"mt", Script::latin},    {"pl", Script::latin},    {"cs", Script::latin},    {"sk", Script::latin},    {"sl", Script::latin},
    {"hr", Script::latin},    {"bs", Script::latin},    {"ru", Script::cyrillic}, {"uk", Script::cyrillic}, {"be", Script::cyrillic},
    {"bg", Script::cyrillic}, {"sr", Script::cyrillic}, {"el", Script::greek},
}};

} // namespace

std::string_view rawValue(Language language) { return kTable[static_cast<std::size_t>(language)].code; }

std::optional<Language> fromRawValue(std::string_view code) {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        // The cast relies on the row order: "fr" is found at row 2, and value 2 is
        // Language::french. A row out of step with the enumeration would break the lookups in both
        // directions.
        if (kTable[i].code == code) return static_cast<Language>(i);
    }
    return std::nullopt;
}

Script script(Language language) { return kTable[static_cast<std::size_t>(language)].script; }

} // namespace kelvane::LanguageInfo
