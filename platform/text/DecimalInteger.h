#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvek::text {

// The value of `text` when the whole of it is a signed decimal integer that fits 64 bits: an
// optional "+" or "-", then one or more digits ("007" and "-0" are fine). Nothing for any
// other text: empty, a sign alone, spaces, any other character, or a value out of range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

} // namespace tolvek::text
