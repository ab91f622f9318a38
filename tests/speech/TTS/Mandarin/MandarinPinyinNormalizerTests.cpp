/*
 * Checks the two ways a pinyin syllable is split into a plain base and a tone number. normalize()
 * takes tone marks and accepts whatever it is given, falling back to tone 5 when no mark is found.
 * parseDigitForm() is strict and returns nothing unless letters are followed by one digit from 1
 * to 5.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

#include <gtest/gtest.h>

namespace kelvane::testing {
namespace {

using MandarinPinyinNormalizer::Syllable;

// ü becomes v, upper case stays, and with two marks the later one sets the tone: āá gives aa with
// tone 2. A digit is ordinary text here, so zhong1 keeps it in the base.
TEST(MandarinPinyinNormalizer, NormalizesToneMarks) {
    const struct {
        std::string pinyin;
        Syllable syllable;
    } cases[] = {
        {"zhōng", {"zhong", 1}},
        {"lǜ", {"lv", 4}},
        {"lü", {"lv", 5}},
        {"ma", {"ma", 5}},
        {"ḿ", {"m", 2}},
        {"ň", {"n", 3}},
        {"hǎo", {"hao", 3}},
        {"ǘe", {"ve", 2}},
        {"xíng", {"xing", 2}},
        {"āá", {"aa", 2}},
        {"zhong1", {"zhong1", 5}},
        {"Hǎo", {"Hao", 3}},
        {"a\xCC\x84", {"a\xCC\x84", 5}}, // a vowel followed by a combining macron is not in the table
        {"", {"", 5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MandarinPinyinNormalizer::normalize(c.pinyin), c.syllable) << c.pinyin;
        EXPECT_FALSE(MandarinPinyinNormalizer::normalize(c.pinyin).erhua);
    }
}

// Unlike normalize(), this form lowers the case: LV1 and Lü3 both give the base lv.
TEST(MandarinPinyinNormalizer, ParsesTheDigitForm) {
    const struct {
        std::string pinyin;
        std::optional<Syllable> syllable;
    } cases[] = {
        {"Lü3", Syllable{"lv", 3}}, {"zhong5", Syllable{"zhong", 5}}, {"zi4", Syllable{"zi", 4}}, {"LV1", Syllable{"lv", 1}},
        {"zhong0", std::nullopt},   {"zhong6", std::nullopt},         {"zhong", std::nullopt},    {"1", std::nullopt},
        {"zhōng1", std::nullopt},   {"xi'an1", std::nullopt},         {"zh2ong1", std::nullopt},  {"", std::nullopt},
        {"ni ", std::nullopt},      {"ni\xEF\xBC\x93", std::nullopt}, // a full-width digit is no tone
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(c.pinyin), c.syllable) << c.pinyin;
}

} // namespace
} // namespace kelvane::testing
