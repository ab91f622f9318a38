/*
 * Converts between floating values and text independently of the process locale, except for
 * formatted(), which goes through plain snprintf. Writing takes the shortest digits from to_chars
 * and lays them out again as decimal or exponent notation; reading runs the C library's parser
 * under a private "C" locale and accepts only a full match.
 */
#include "platform/text/FloatText.h"

#include <locale.h>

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
    // Zero lies below the 1e-4 bound, so without this line it would come out in exponent form.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    char buf[64];
    // With no precision given, to_chars produces the fewest digits that read back to the same
    // value of type F.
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
            // 1234.5 has digits "12345" and exponent 3, so the point goes after four digits.
            if (static_cast<int>(digits.size()) > exponent + 1) {
                intPart = digits.substr(0, exponent + 1);
                fracPart = digits.substr(exponent + 1);
            } else {
                // Too few digits to reach the point: 1200 has "12" and exponent 3, gets two zeros
                // and becomes "1200.0".
                intPart = digits + std::string(exponent + 1 - digits.size(), '0');
                fracPart = "0";
            }
            out += intPart + "." + fracPart;
        } else {
            // 0.00123 has "123" and exponent -3, so two zeros go before the digits.
            out += "0." + std::string(-exponent - 1, '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    // The exponent has a sign and at least two digits, as in "1e-05".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

// Created on first use and kept for the life of the process.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

template <class F, class Read>
std::optional<F> parseC(std::string_view text, Read read) {
    if (text.empty()) return std::nullopt;
    const char first = text.front();
    // strtod would skip leading white space itself, so it has to be refused beforehand.
    if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // The parser needs a terminating NUL, which a string_view does not promise.
    const std::string whole(text);
    char* end = nullptr;
    const F value = read(whole.c_str(), &end, cLocale());
    if (end != whole.c_str() + whole.size()) return std::nullopt;
    return value;
}

} // namespace

std::string formatted(const char* format, double value) {
    // Longer results are cut to 63 characters.
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::optional<double> parseCDouble(std::string_view text) { return parseC<double>(text, strtod_l); }
std::optional<float> parseCFloat(std::string_view text) { return parseC<float>(text, strtof_l); }

std::string swiftText(double value) { return format(value, 9007199254740992.0); }
std::string swiftText(float value) { return format(value, 16777216.0); }

} // namespace tolvek::text
