#pragma once

namespace textnorm {

// The fraction characters of Unicode that stand for a fraction of two numbers ("½", "⅞"), as
// the English grammar reads them and the other languages' text is rewritten with digits.
struct FractionCharacter {
    char32_t character;
    int numerator, denominator;
};

inline constexpr FractionCharacter kFractionCharacters[] = {
    {U'\u00BD', 1, 2}, {U'\u2153', 1, 3}, {U'\u2154', 2, 3}, {U'\u00BC', 1, 4}, {U'\u00BE', 3, 4}, {U'\u2155', 1, 5},
    {U'\u2156', 2, 5}, {U'\u2157', 3, 5}, {U'\u2158', 4, 5}, {U'\u2159', 1, 6}, {U'\u215A', 5, 6}, {U'\u2150', 1, 7},
    {U'\u215B', 1, 8}, {U'\u215C', 3, 8}, {U'\u215D', 5, 8}, {U'\u215E', 7, 8}, {U'\u2151', 1, 9}, {U'\u2152', 1, 10}};

} // namespace textnorm
