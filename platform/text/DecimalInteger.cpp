/*
 * Parses strictly, digit by digit, and checks the range before each step so that the arithmetic
 * cannot overflow.
 */
#include "platform/text/DecimalInteger.h"

#include <limits>

namespace tolvek::text {

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range holds the most negative value too.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // At -922337203685477580 a next digit 8 passes and gives the lowest value, while 9 moves
        // the bound to -922337203685477579 and is refused.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The lowest value has no positive counterpart.
    if (value == lowest) return std::nullopt;
    return -value;
}

} // namespace tolvek::text
