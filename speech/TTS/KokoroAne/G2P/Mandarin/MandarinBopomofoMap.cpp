/*
 * Spells one toneless pinyin syllable in the voice's phoneme alphabet. The syllable is first
 * rewritten from its y or w spelling, then split into initial and final, and the final is brought
 * to the form the table uses before both parts are looked up. The tables are function-local
 * statics, built on first use and only read afterwards.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.h"

namespace kelvane::MandarinBopomofoMap {

namespace {

// Whole syllables written with the y and w spellings, to their standard finals.
std::string normalizePinyinForLookup(std::string_view syllable) {
    // Keys are compared with the whole syllable, so anything not listed passes through unchanged.
    // The transparent comparator lets a string_view be looked up without building a string.
    static const std::map<std::string, std::string, std::less<>> rewrites = {
        {"yi", "i"},      {"ya", "ia"},     {"ye", "ie"},    {"yao", "iao"},   {"you", "iou"}, {"yan", "ian"},
        {"yin", "in"},    {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},    {"wa", "ua"},
        {"wo", "uo"},     {"wai", "uai"},   {"wei", "uei"},  {"wan", "uan"},   {"wen", "uen"}, {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},      {"yue", "ve"},   {"yuan", "van"},  {"yun", "vn"},
    };
    const auto found = rewrites.find(syllable);
    return found == rewrites.end() ? std::string(syllable) : found->second;
}

// "i" after a sibilant is not the vowel i: the apical vowel after z, c, s and the retroflex
// one after zh, ch, sh, r.
void sibilantIFix(const std::string& initial, std::string& final) {
    // Only a bare "i" changes: "zhi" becomes zh + "iii" and "si" s + "ii", while "ji" keeps "i".
    if (final != "i") return;
    if (initial == "z" || initial == "c" || initial == "s") final = "ii";
    else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") final = "iii";
}

} // namespace

const std::vector<std::string>& initials() {
    static const std::vector<std::string> list = {"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                  "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};
    return list;
}

const std::map<std::string, std::string>& initialMap() {
    static const std::map<std::string, std::string> map = {
        {"b", "ㄅ"},  {"p", "ㄆ"},  {"m", "ㄇ"},  {"f", "ㄈ"}, {"d", "ㄉ"}, {"t", "ㄊ"}, {"n", "ㄋ"},
        {"l", "ㄌ"},  {"g", "ㄍ"},  {"k", "ㄎ"},  {"h", "ㄏ"}, {"j", "ㄐ"}, {"q", "ㄑ"}, {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
    };
    return map;
}

const std::map<std::string, std::string>& finalMap() {
    static const std::map<std::string, std::string> map = {
        {"a", "ㄚ"},   {"o", "ㄛ"},    {"e", "ㄜ"},    {"ie", "ㄝ"},  {"ai", "ㄞ"},  {"ei", "ㄟ"},   {"ao", "ㄠ"},  {"ou", "ㄡ"},
        {"an", "ㄢ"},  {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"}, {"er", "ㄦ"},  {"i", "ㄧ"},    {"u", "ㄨ"},   {"v", "ㄩ"},
        {"ii", "ㄭ"},  {"iii", "十"},  {"ve", "月"},   {"ia", "压"},  {"ian", "言"}, {"iang", "阳"}, {"iao", "要"}, {"in", "阴"},
        {"ing", "应"}, {"iong", "用"}, {"iou", "又"},  {"ong", "中"}, {"ua", "穵"},  {"uai", "外"},  {"uan", "万"}, {"uang", "王"},
        {"uei", "为"}, {"uen", "文"},  {"ueng", "瓮"}, {"uo", "我"},  {"van", "元"}, {"vn", "云"},
    };
    return map;
}

const std::set<std::string>& allowedPunctuation() {
    static const std::set<std::string> set = {";",      ":",  ",", ".", "!",      "?",      "/", "\u2014",
                                              "\u2026", "\"", "(", ")", "\u201C", "\u201D", " "};
    return set;
}

std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    const std::string normalised = normalizePinyinForLookup(syllable);

    std::string initial;
    std::string final = normalised;
    // The first matching prefix wins, so "zh" has to precede "z": otherwise "zhang" would split
    // into z + "hang", which is no final. Without a match, as in "an", the whole syllable is the
    // final.
    for (const std::string& candidate : initials()) {
        if (normalised.starts_with(candidate)) {
            initial = candidate;
            final = normalised.substr(candidate.size());
            break;
        }
    }
    sibilantIFix(initial, final);
    // After j, q and x a written u stands for ü: "quan" gives "van" and "jun" gives "vn". This
    // must come before the contractions below, which would turn the "un" of "jun" into "uen".
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with("u")) final[0] = 'v';

    std::string out;
    // Contracted finals occur only after an initial: "gui" becomes g + "uei", "liu" l + "iou". The
    // at() finds every initial because the list and the map hold the same 21; an initial added to
    // one must be added to the other.
    if (!initial.empty()) {
        if (final == "ui") final = "uei";
        else if (final == "un") final = "uen";
        else if (final == "iu") final = "iou";
        out += initialMap().at(initial);
    }
    // An empty final is accepted, so a bare "m" gives just its initial's letter. An unknown final
    // rejects the whole syllable, and no partial spelling is returned.
    if (!final.empty()) {
        const auto found = finalMap().find(final);
        if (found == finalMap().end()) return std::nullopt;
        out += found->second;
    }
    // The erhua letter goes between final and tone digit: "hua" with tone 1 and erhua gives ㄏ穵ㄦ1.
    if (erhua) out += finalMap().at("er");
    if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
    if (out.empty()) return std::nullopt;
    return out;
}

} // namespace kelvane::MandarinBopomofoMap
