#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// Times of the speaker records: seconds since the Unix epoch, kept to the microsecond, so
// they order correctly and survive a JSON round trip unchanged.
using SpeakerTimestamp = double;

// The current wall-clock time, rounded to the microsecond.
SpeakerTimestamp speakerTimestampNow();

// The value of an identifier whose whole text is one decimal integer: an optional "+" or
// "-", then ASCII digits, fitting in a signed 64-bit integer ("12", "+3", "-1"). Anything
// else ("", "abc", "1a", " 1", "99999999999999999999") has none.
std::optional<int64_t> numericSpeakerId(std::string_view identifier);

// a + b, held at the 64-bit limits instead of wrapping (update counts of stored records can
// be anything).
int64_t clampedSum(int64_t a, int64_t b);

// True when `text` is a UUID in the 8-4-4-4-12 hexadecimal form, in either letter case.
bool isUUIDText(std::string_view text);
// Segment identifiers are UUIDs in canonical upper-case text: UUID text in lower case is
// upper-cased, any other text is returned unchanged.
std::string canonicalSegmentId(std::string_view text);

} // namespace kelvane
