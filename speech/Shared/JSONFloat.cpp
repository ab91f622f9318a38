/*
 * Prints the float in its shortest round-trip form and reparses that as a double; infinities and
 * NaN pass unchanged.
 */
#include "speech/Shared/JSONFloat.h"

#include <charconv>
#include <cmath>

namespace kelvane {

double jsonFloat(float value) {
    if (!std::isfinite(value)) return value;
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = value;
    std::from_chars(buffer, written.ptr, widened);
    return widened;
}

} // namespace kelvane
