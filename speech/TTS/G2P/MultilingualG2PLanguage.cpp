/*
 * Maps each language to its network code and its two voice prefixes, and maps codes and voice
 * names back to languages. One constant table feeds both directions: lookups from a language index
 * it by the enum value, while lookups from text scan allCases and compare against each row.
 */
#include "speech/TTS/G2P/MultilingualG2PLanguage.h"

namespace kelvane {

namespace {

struct Entry {
    const char* code;
    const char* female;
    const char* male;
};

// Row order must follow the enum: britishEnglish is 1 and reads the second row. A new case needs a
// row here, an item in allCases and a larger caseCount; a row too few would still compile and
// leave null pointers.
constexpr std::array<Entry, MultilingualG2PLanguage::caseCount> entries = {{
    {"eng-us", "af", "am"},
    {"eng-uk", "bf", "bm"},
    {"spa", "ef", "em"},
    {"fra", "ff", "fm"},
    {"hin", "hf", "hm"},
    {"ita", "if", "im"},
    {"jpn", "jf", "jm"},
    {"por-bz", "pf", "pm"},
    {"cmn", "zf", "zm"},
}};

const Entry& entry(MultilingualG2PLanguage language) { return entries[static_cast<std::size_t>(language.value())]; }

} // namespace

const std::array<MultilingualG2PLanguage, MultilingualG2PLanguage::caseCount>& MultilingualG2PLanguage::allCases() {
    static const std::array<MultilingualG2PLanguage, caseCount> cases = {
        americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese, mandarinChinese,
    };
    return cases;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(std::string_view rawValue) {
    for (const auto language : allCases())
        if (rawValue == entry(language).code) return language;
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromKokoroVoice(std::string_view voice) {
    // Every prefix is two ASCII letters, so two bytes are the voice's first two characters
    // whenever they match.
    if (voice.size() < 2) return std::nullopt;
    const std::string_view head = voice.substr(0, 2);
    // A voice named "af_x" has the head "af" and gives americanEnglish; what follows the two
    // letters is ignored.
    for (const auto language : allCases())
        if (head == entry(language).female || head == entry(language).male) return language;
    return std::nullopt;
}

std::string MultilingualG2PLanguage::charsiuCode() const { return entry(*this).code; }

// For spanish this gives "<spa>: ", with the trailing space included.
std::string MultilingualG2PLanguage::prefix() const { return "<" + charsiuCode() + ">: "; }

std::array<std::string, 2> MultilingualG2PLanguage::voicePrefixes() const { return {entry(*this).female, entry(*this).male}; }

} // namespace kelvane
