#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

class IcuRegex;

// Rewrites English text so that the LuxTTS grapheme-to-phoneme converter meets only words
// and plain punctuation: typographic and East Asian punctuation becomes ASCII, a fixed list
// of abbreviations becomes words, and numbers, money, fractions, decimals, percentages and
// ordinals become English words. Pure functions over tables built once per process; safe
// from any thread. Nothing here fails.
//
// Chosen reading style: every number from 1001 to 2999 is read as a year ("1,234" is
// "twelve thirty-four"), and the ordinal of a fraction stays singular ("2/3" is
// "two third"). Digits after a decimal point are read one by one, a one-digit cents piece
// counts tens of cents, and a digit run too long for a signed 64-bit value is read digit
// by digit.
namespace LuxTtsEnglishNormalizer {

// Punctuation map, then abbreviations, then the number passes.
std::string normalize(std::string_view text);
std::string mapPunctuations(std::string_view text);
std::string expandAbbreviations(std::string_view text);
std::string normalizeNumbers(std::string_view text);

std::string cardinalWords(std::int64_t n);
// The ordinal of the number that the text's leading digits spell; the text unchanged when
// they do not parse.
std::string ordinalWords(std::string_view text);
std::string ordinalize(std::string_view cardinal);
std::string expandNumber(std::int64_t n);
std::string expandFraction(std::int64_t numerator, std::int64_t denominator);
std::string expandDollars(std::string_view amount);

} // namespace LuxTtsEnglishNormalizer

} // namespace kelvane
