#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kelvane {

// Writing systems a recognizer can be asked to stay within.
enum class Script { latin, cyrillic, greek };

// The languages a caller can ask the multilingual recognizers to prefer, in the order of
// `allCases`; the raw value is the two-letter code.
enum class Language {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    dutch,
    danish,
    swedish,
    finnish,
    hungarian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
    greek,
};

namespace LanguageInfo {

inline constexpr std::array<Language, 28> allCases = {
    Language::english,    Language::spanish,   Language::french,     Language::german,  Language::italian, Language::portuguese,
    Language::romanian,   Language::dutch,     Language::danish,     Language::swedish, Language::finnish, Language::hungarian,
    Language::estonian,   Language::latvian,   Language::lithuanian, Language::maltese, Language::polish,  Language::czech,
    Language::slovak,     Language::slovenian, Language::croatian,   Language::bosnian, Language::russian, Language::ukrainian,
    Language::belarusian, Language::bulgarian, Language::serbian,    Language::greek,
};

// The language's code ("en").
std::string_view rawValue(Language language);
// The language of exactly one of the 28 lower-case codes, else nothing.
std::optional<Language> fromRawValue(std::string_view code);
Script script(Language language);

} // namespace LanguageInfo

} // namespace kelvane
