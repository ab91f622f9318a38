#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvek::text {

// The text Swift's string interpolation gives a floating value: the shortest digits that
// read back to the same value, always with a fraction or an exponent ("4.0", "0.1",
// "1e-05", "1e+16"), and "inf", "-inf", "nan". Messages quote numbers this way.
std::string swiftText(double value);
std::string swiftText(float value);

// `value` written through a printf format with one floating conversion ("%.2f"), as log
// lines show timings and scores.
std::string formatted(const char* format, double value);

// The whole of `text` read as the C library's strtod and strtof read it in the C locale
// (decimal and hexadecimal forms, "inf", "infinity" and "nan" in any case), whatever locale
// the process set: under a German or French one strtod stops at the "." of "0.5". Nothing
// when the text is empty, starts with white space, holds a NUL or goes on after the number.
// A value out of range is what strtod gives (an infinity, or zero), with errno set to ERANGE.
std::optional<double> parseCDouble(std::string_view text);
std::optional<float> parseCFloat(std::string_view text);

} // namespace tolvek::text
