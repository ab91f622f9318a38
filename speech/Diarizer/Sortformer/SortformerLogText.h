#pragma once

#include <cstdio>
#include <string>

namespace kelvane {

// `value` with a fixed number of decimals ("%.2f"), as the Sortformer log lines print
// durations and sizes.
inline std::string sortformerDecimals(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

} // namespace kelvane
