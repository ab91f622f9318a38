#pragma once

#include <string>
#include <string_view>

namespace tolvek::text {

// Valid UTF-8 stays as it is; every byte sequence that is not valid UTF-8 becomes U+FFFD,
// one per maximal invalid subpart, so text from outside is never dropped.
std::string sanitizeUtf8(std::string_view bytes);

bool isValidUtf8(std::string_view bytes);

// A text file's bytes as UTF-8, read as editors write them: a UTF-8 byte order mark is no part
// of the text, and a file that starts with a UTF-16 one (what some editors save as "Unicode")
// is decoded from UTF-16 in the order it names (a lone surrogate or odd last byte becomes
// U+FFFD); anything else is sanitised as above.
std::string decodeTextFile(std::string_view bytes);

// Valid UTF-8 stays as it is; every byte that is not part of valid UTF-8 becomes the text
// "\xHH" (its value in upper-case hexadecimal), so a name can be shown without losing which
// bytes it holds: "m_\xFF".
std::string escapeInvalidUtf8(std::string_view bytes);

// The same sanitising for a stream that arrives in pieces (a child's output, a download):
// a character cut between two pieces is held back until the rest arrives, so it is never
// turned into U+FFFD.
class Utf8Decoder {
public:
    std::string push(std::string_view bytes);
    // What is still held back at the end of the stream (one U+FFFD for a cut character).
    std::string finish();

private:
    std::string held_;
};

// Appends the UTF-8 form of a Unicode scalar value.
void appendUtf8(std::string& out, char32_t scalar);

// Every occurrence of `from` (not empty) replaced by `to`, left to right, without rescanning
// what was put in.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

} // namespace tolvek::text
