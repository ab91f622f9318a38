#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The phoneme symbols the Inflect encoder reads. A symbol's id is its position in
// `symbols()`: 0 the blank "_", 1-16 punctuation and the space, 17-42 "A"-"Z", 43-68
// "a"-"z", 69-177 phonetic symbols. The apostrophe stands at 174 and at 176; the later
// position wins, so it maps to 176 and id 174 is never produced (177 distinct scalars).
// Both tables are built once, thread-safely, and read-only afterwards.
namespace kelvane::InflectSymbols {

inline constexpr std::int32_t blankId = 0;

// The 178 scalars in id order.
const std::vector<char32_t>& symbols();

// The id of a scalar, or -1 when it is not a symbol.
std::int32_t id(char32_t scalar);

// The ids of the text's Unicode scalars (not characters) in order; every scalar outside the
// table, and every malformed UTF-8 sequence, is dropped. A letter written with marks reads as
// the one symbol it is canonically ("c" + U+0327 is "ç"), where the table holds that symbol.
std::vector<std::int32_t> sequence(std::string_view text);

// 0, t1, 0, t2, 0, ..., tn, 0: the 2n + 1 ids with the blank around and between the input's.
std::vector<std::int32_t> intersperse(const std::vector<std::int32_t>& ids);

} // namespace kelvane::InflectSymbols
