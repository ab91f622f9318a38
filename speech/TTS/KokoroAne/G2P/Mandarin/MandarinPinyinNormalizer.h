#pragma once

#include <optional>
#include <string>
#include <string_view>

// One pinyin syllable as the dictionaries write it (tone marks, zhōng) or as users type it
// (a trailing tone digit, zhong1), turned into one common value.
namespace kelvane::MandarinPinyinNormalizer {

struct Syllable {
    std::string base; // lower-case pinyin letters without tone marks, "v" for ü
    int tone = 5;     // 1 to 4, 5 for the neutral tone
    bool erhua = false;

    Syllable() = default;
    Syllable(std::string base, int tone, bool erhua = false) : base(std::move(base)), tone(tone), erhua(erhua) {}
    bool operator==(const Syllable&) const = default;
};

// Each tone-marked vowel becomes its plain letter (ü becomes v) and gives the tone; the last
// marked one decides, and without a mark the tone is 5. Nothing else changes: no case
// folding, and a digit stays part of the base. Never fails.
Syllable normalize(std::string_view pinyin);

// "zhong1", "Lü3": letters a to z (after lower-casing, ü as v) followed by one tone digit
// 1 to 5; anything else gives nothing.
std::optional<Syllable> parseDigitForm(std::string_view pinyin);

} // namespace kelvane::MandarinPinyinNormalizer
