#pragma once

#include <string>
#include <string_view>

namespace tolvek::text {

// Every letter lower-cased by Unicode's own rules, the same under every locale (no
// Turkish dotless i); for words and tokens that people wrote. Invalid UTF-8 becomes
// U+FFFD. Our own ASCII names compare through `lowercased` in AsciiText instead.
std::string unicodeLowercased(std::string_view text);

// Each character followed by combining marks composed with them as far as Unicode composes
// ("e" and U+0301 becomes "é"); a character without a combining mark after it stays as
// written, so text that is already composed comes back byte for byte (also the characters
// that full composition would take apart, as Devanagari "क़" U+0958). Invalid UTF-8 becomes
// U+FFFD.
std::string composedMarks(std::string_view text);

} // namespace tolvek::text
