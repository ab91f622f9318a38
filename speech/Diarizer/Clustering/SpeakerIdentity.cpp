/*
 * Small helpers for speaker times, update counts and identifiers, which keep no state between
 * calls.
 */
#include "speech/Diarizer/Clustering/SpeakerIdentity.h"

#include "platform/text/DecimalInteger.h"

#include <chrono>
#include <limits>

namespace kelvane {

SpeakerTimestamp speakerTimestampNow() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
    // Present-day microsecond counts, near 1.7e15, stay below 2^53, so the cast to double is
    // exact.
    return static_cast<double>(micros) / 1e6;
}

std::optional<int64_t> numericSpeakerId(std::string_view identifier) { return tolvek::text::parseSignedDecimal(identifier); }

int64_t clampedSum(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Overflow needs two operands of the same sign, so the sign of b alone tells the direction:
    // the maximum plus 1 stays the maximum.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool isUUIDText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Dash positions follow from the group lengths: 8, then 8 + 1 + 4 = 13, then 18 and 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string canonicalSegmentId(std::string_view text) {
    std::string result(text);
    if (!isUUIDText(text)) return result;
    for (char& c : result) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

} // namespace kelvane
