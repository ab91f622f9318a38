/*
 * Holds the language tables and the lookup over them. Each table is a function-local static, built
 * on first use and then shared by reference.
 */
#include "speech/TTS/Supertonic3/Supertonic3Constants.h"

#include <algorithm>

namespace kelvane::Supertonic3Constants {

const std::vector<std::string>& availableLanguages() {
    static const std::vector<std::string> codes = {
        "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
        "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na",
    };
    return codes;
}

const std::set<std::string>& cjkLanguages() {
    static const std::set<std::string> codes = {"ko", "ja"};
    return codes;
}

bool isAvailableLanguage(std::string_view code) {
    const auto& codes = availableLanguages();
    // The match is exact and case-sensitive, so "en" is found but "EN" is not.
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

} // namespace kelvane::Supertonic3Constants
