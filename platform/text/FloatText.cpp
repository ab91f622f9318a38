#include "platform/text/FloatText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tolvek::text {

namespace {

// digits: the shortest round-trip significand digits, exponent: decimal exponent of the
// first digit. Decimal notation is used for 2^-? small values down to 1e-4 and below
// `decimalLimit` (2^53 for Double, 2^24 for Float), as Swift does.
template <class F>
std::string format(F value, double decimalLimit) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci looks like "-1.2345e+06"
    bool negative = sci[0] == '-';
    std::string body = negative ? sci.substr(1) : sci;
    auto ePos = body.find('e');
    std::string mantissa = body.substr(0, ePos);
    int exponent = std::atoi(body.c_str() + ePos + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    double magnitude = std::fabs(static_cast<double>(value));
    std::string out = negative ? "-" : "";
    if (magnitude < decimalLimit && magnitude >= 1e-4) {
        if (exponent >= 0) {
            std::string intPart, fracPart;
            if (static_cast<int>(digits.size()) > exponent + 1) {
                intPart = digits.substr(0, exponent + 1);
                fracPart = digits.substr(exponent + 1);
            } else {
                intPart = digits + std::string(exponent + 1 - digits.size(), '0');
                fracPart = "0";
            }
            out += intPart + "." + fracPart;
        } else {
            out += "0." + std::string(-exponent - 1, '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

} // namespace

std::string swiftText(double value) { return format(value, 9007199254740992.0); }
std::string swiftText(float value) { return format(value, 16777216.0); }

} // namespace tolvek::text
