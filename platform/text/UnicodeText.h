#pragma once

#include <string>
#include <string_view>

namespace tolvek::text {

// Every letter lower-cased by Unicode's own rules, the same under every locale (no
// Turkish dotless i); for words and tokens that people wrote. Invalid UTF-8 becomes
// U+FFFD. Our own ASCII names compare through `lowercased` in AsciiText instead.
std::string unicodeLowercased(std::string_view text);

} // namespace tolvek::text
