#pragma once

#include <string>

namespace tolvek::text {

// The text Swift's string interpolation gives a floating value: the shortest digits that
// read back to the same value, always with a fraction or an exponent ("4.0", "0.1",
// "1e-05", "1e+16"), and "inf", "-inf", "nan". Messages quote numbers this way.
std::string swiftText(double value);
std::string swiftText(float value);

} // namespace tolvek::text
