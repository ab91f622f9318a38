#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Arabic numerals in Mandarin text spelled out in Han numerals: dates, clock times, money,
// percentages, fractions, decimals and plain integers. Pure functions, callable from any
// thread.
namespace kelvane::MandarinNumberNormalizer {

// The whole rewrite, fourteen rules in a fixed order; text without digits comes back
// unchanged. Never fails.
std::string normalize(std::string_view text);

// An integer in Han numerals: 0 is 零, negatives start with 负, 10^16 and beyond (and the
// magnitude of the most negative value) are read digit by digit.
std::string cardinal(std::int64_t n);

// A digit string with an optional fractional part: 12.50 reads 十二点五.
std::string decimal(std::string_view s);

// Digit by digit: each decimal digit of any script as its Han digit, "-" as 负, "." as 点;
// everything else is dropped.
std::string digitString(std::string_view s);

} // namespace kelvane::MandarinNumberNormalizer
