/*
 * Checks how a pinyin syllable with its tone becomes the phoneme string of the voice, and how a
 * separate "er" syllable is folded into the one before it. The two steps meet in the erhua flag:
 * the merge sets it on a syllable, and the encoder turns it into ㄦ. Both are tested alone with
 * tables of cases, and the table sizes are pinned so that an added or lost entry shows up.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.h"

#include <gtest/gtest.h>

namespace kelvane::testing {
namespace {

using MandarinPinyinNormalizer::Syllable;

TEST(MandarinBopomofoMap, SpellsEveryInitial) {
    const struct {
        const char* syllable;
        const char* phonemes;
    } cases[] = {
        {"ba", "ㄅㄚ1"},  {"pa", "ㄆㄚ1"},  {"ma", "ㄇㄚ1"},  {"fa", "ㄈㄚ1"}, {"da", "ㄉㄚ1"}, {"ta", "ㄊㄚ1"}, {"na", "ㄋㄚ1"},
        {"la", "ㄌㄚ1"},  {"ga", "ㄍㄚ1"},  {"ka", "ㄎㄚ1"},  {"ha", "ㄏㄚ1"}, {"ji", "ㄐㄧ1"}, {"qi", "ㄑㄧ1"}, {"xi", "ㄒㄧ1"},
        {"zha", "ㄓㄚ1"}, {"cha", "ㄔㄚ1"}, {"sha", "ㄕㄚ1"}, {"ra", "ㄖㄚ1"}, {"za", "ㄗㄚ1"}, {"ca", "ㄘㄚ1"}, {"sa", "ㄙㄚ1"},
    };
    // The tone digit closes the string, after the initial and the final: "ba" with tone 1 gives ㄅ,
    // ㄚ, 1.
    for (const auto& c : cases) EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, 1, false), c.phonemes) << c.syllable;
    EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::initials().size(), 21u);
}

TEST(MandarinBopomofoMap, SpellsEveryFinal) {
    // Each final of the table, written the way a syllable reaches it (after d, l, x, z or zh,
    // or as a y/w syllable without an initial).
    const struct {
        const char* syllable;
        const char* phonemes;
    } cases[] = {
        {"a", "ㄚ4"},    {"o", "ㄛ4"},    {"e", "ㄜ4"},    {"ye", "ㄝ4"},    {"ai", "ㄞ4"},   {"ei", "ㄟ4"},  {"ao", "ㄠ4"},
        {"ou", "ㄡ4"},   {"an", "ㄢ4"},   {"en", "ㄣ4"},   {"ang", "ㄤ4"},   {"eng", "ㄥ4"},  {"er", "ㄦ4"},  {"di", "ㄉㄧ4"},
        {"lu", "ㄌㄨ4"}, {"lv", "ㄌㄩ4"}, {"zi", "ㄗㄭ4"}, {"zhi", "ㄓ十4"}, {"yue", "月4"},  {"ya", "压4"},  {"yan", "言4"},
        {"yang", "阳4"}, {"yao", "要4"},  {"yin", "阴4"},  {"ying", "应4"},  {"yong", "用4"}, {"you", "又4"}, {"dong", "ㄉ中4"},
        {"wa", "穵4"},   {"wai", "外4"},  {"wan", "万4"},  {"wang", "王4"},  {"wei", "为4"},  {"wen", "文4"}, {"weng", "瓮4"},
        {"wo", "我4"},   {"yuan", "元4"}, {"yun", "云4"},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, 4, false), c.phonemes) << c.syllable;
    // The cases above reach 38 different finals, one for each entry of the map.
    EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
}

TEST(MandarinBopomofoMap, AppliesTheSpellingRules) {
    // The same written vowel depends on its initial: "ju" takes ㄩ but "lu" takes ㄨ, and the i of
    // "zi" is ㄭ, of "shi" 十 and of "di" ㄧ. Shortened finals share the symbol of their full form,
    // so "gui" ends like "wei", "dun" like "wen" and "liu" like "you". Tones 1 to 5 are written as
    // a digit, while 0 and 6 leave it out. With erhua, ㄦ goes before the digit.
    const struct {
        const char* syllable;
        int tone;
        bool erhua;
        // No value means that the syllable cannot be spelled, as for "ng", "xyz" and the empty
        // string. A lone initial such as "m" or "b" still can.
        std::optional<std::string> phonemes;
    } cases[] = {
        {"zhong", 1, false, "ㄓ中1"}, {"shi", 4, false, "ㄕ十4"},      {"yi", 1, false, "ㄧ1"},     {"lv", 4, false, "ㄌㄩ4"},
        {"quan", 2, false, "ㄑ元2"},  {"hua", 1, true, "ㄏ穵ㄦ1"},     {"er", 2, false, "ㄦ2"},     {"ng", 2, false, std::nullopt},
        {"ju", 4, false, "ㄐㄩ4"},    {"lu", 4, false, "ㄌㄨ4"},       {"xuan", 1, false, "ㄒ元1"}, {"zi", 5, false, "ㄗㄭ5"},
        {"ri", 4, false, "ㄖ十4"},    {"di", 4, false, "ㄉㄧ4"},       {"gui", 4, false, "ㄍ为4"},  {"wei", 4, false, "为4"},
        {"dun", 4, false, "ㄉ文4"},   {"liu", 2, false, "ㄌ又2"},      {"ci", 2, false, "ㄘㄭ2"},   {"chi", 1, false, "ㄔ十1"},
        {"ma", 0, false, "ㄇㄚ"},     {"ma", 6, false, "ㄇㄚ"},        {"m", 2, false, "ㄇ2"},      {"", 1, false, std::nullopt},
        {"qiong", 2, false, "ㄑ用2"}, {"xyz", 1, false, std::nullopt}, {"b", 0, false, "ㄅ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, c.tone, c.erhua), c.phonemes) << c.syllable << c.tone;
}

TEST(MandarinErhua, MergesStandaloneErIntoThePrecedingSyllable) {
    const struct {
        // The third member of a syllable is the erhua flag. An "er" merges only into a non-empty
        // syllable that is not itself "er" and has not taken one yet: a1 er2 er5 becomes a1 with
        // the flag, and er5 stays. The tone of a merged "er" is lost, and the host keeps its own.
        std::vector<Syllable> before, after;
    } cases[] = {
        {{{"hua", 1}, {"er", 2}}, {{"hua", 1, true}}},
        {{{"er", 2}, {"er", 2}}, {{"er", 2}, {"er", 2}}},
        {{{"a", 1}, {"er", 2}, {"er", 5}}, {{"a", 1, true}, {"er", 5}}},
        {{{"er", 2}}, {{"er", 2}}},
        {{{"", 1}, {"er", 2}}, {{"", 1}, {"er", 2}}},
        {{{"hua", 1}, {"er", 2}, {"ni", 3}, {"er", 5}}, {{"hua", 1, true}, {"ni", 3, true}}},
        // Several merges in one run close up around what stays.
        {{{"hua", 1}, {"er", 2}, {"ni", 3}, {"er", 5}, {"er", 2}, {"hao", 3}, {"er", 4}, {"", 1}, {"er", 2}},
         {{"hua", 1, true}, {"ni", 3, true}, {"er", 2}, {"hao", 3, true}, {"", 1}, {"er", 2}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        // The merge edits its argument in place, so it works on a copy of the const case.
        std::vector<Syllable> syllables = c.before;
        MandarinErhua::merge(syllables);
        EXPECT_EQ(syllables, c.after);
    }
}

} // namespace
} // namespace kelvane::testing
