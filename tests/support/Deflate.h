#pragma once

#include <string>
#include <string_view>

namespace tolvek::testing {

// The text compressed with zlib's deflate, framed as `windowBits` says: -15 raw, 15 zlib,
// 31 gzip. `level` is zlib's (-1 its default, 9 the smallest output).
std::string deflated(std::string_view text, int windowBits, int level = -1);

} // namespace tolvek::testing
