/*
 * Splits a pinyin syllable into plain letters and a tone number, from either of two spellings. The
 * tone-mark path replaces letters through a fixed table and accepts any input, while the digit
 * path takes the tone off the end first and rejects whatever is not a plain letter. Both write ü
 * as v, so their results can be compared directly.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

#include "platform/text/UnicodeText.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"

#include <map>
#include <utility>

namespace kelvane::MandarinPinyinNormalizer {

namespace {

// Precomposed marked letter -> (plain letter, tone); tone 0 marks no tone (ü alone).
const std::map<std::string, std::pair<std::string, int>>& table() {
    // Built once on the first call and shared by later ones.
    static const std::map<std::string, std::pair<std::string, int>> entries = {
        {"ā", {"a", 1}}, {"á", {"a", 2}}, {"ǎ", {"a", 3}}, {"à", {"a", 4}}, {"ē", {"e", 1}}, {"é", {"e", 2}},
        {"ě", {"e", 3}}, {"è", {"e", 4}}, {"ī", {"i", 1}}, {"í", {"i", 2}}, {"ǐ", {"i", 3}}, {"ì", {"i", 4}},
        {"ō", {"o", 1}}, {"ó", {"o", 2}}, {"ǒ", {"o", 3}}, {"ò", {"o", 4}}, {"ū", {"u", 1}}, {"ú", {"u", 2}},
        {"ǔ", {"u", 3}}, {"ù", {"u", 4}}, {"ǖ", {"v", 1}}, {"ǘ", {"v", 2}}, {"ǚ", {"v", 3}}, {"ǜ", {"v", 4}},
        {"ü", {"v", 0}}, {"ń", {"n", 2}}, {"ň", {"n", 3}}, {"ǹ", {"n", 4}}, {"ḿ", {"m", 2}},
    };
    return entries;
}

} // namespace

Syllable normalize(std::string_view pinyin) {
    Syllable syllable{"", 5, false};
    for (const std::string& character : MandarinText::characters(pinyin)) {
        // Keys match byte for byte and the input is not composed here, so a vowel followed by a
        // separate combining mark is not found as its marked letter.
        const auto entry = table().find(character);
        if (entry == table().end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += entry->second.first;
        // Tone 0 must not overwrite the default: lü gives lv with tone 5, lǜ gives lv with tone 4.
        if (entry->second.second != 0) syllable.tone = entry->second.second;
    }
    return syllable;
}

std::optional<Syllable> parseDigitForm(std::string_view pinyin) {
    std::vector<std::string> characters = MandarinText::characters(pinyin);
    if (characters.empty()) return std::nullopt;
    const std::string last = characters.back();
    // The size test comes first, so a full-width digit, several bytes long, is refused.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    const int tone = last[0] - '0';
    characters.pop_back();
    if (characters.empty()) return std::nullopt;

    std::string rest;
    for (const std::string& character : characters) rest += character;
    // Composing first turns u plus a combining diaeresis into the single ü tested below.
    const std::string lower = tolvek::text::unicodeLowercased(MandarinText::nfc(rest));

    std::string base;
    for (const std::string& character : MandarinText::characters(lower)) {
        if (character == "ü") {
            base += 'v';
        } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            base += character;
        } else {
            // Tone-marked letters and further digits end here: zhong12 loses its 2, then fails on
            // the 1.
            return std::nullopt;
        }
    }
    return Syllable{base, tone, false};
}

} // namespace kelvane::MandarinPinyinNormalizer
