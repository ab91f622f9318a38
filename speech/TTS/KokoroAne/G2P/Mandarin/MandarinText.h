
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small Unicode and file helpers the Mandarin front end's parsers share.
namespace kelvane::MandarinText {

// The text after the UTF-8 signature (the byte-order mark many editors write first), or the
// whole text when it has none.
std::string_view withoutSignature(std::string_view text);

// The Unicode scalars of UTF-8 text (an ill-formed sequence reads as U+FFFD).
std::vector<char32_t> scalars(std::string_view text);
// The first scalar of UTF-8 text, or nothing for an empty text.
std::optional<char32_t> firstScalar(std::string_view text);
std::string utf8(char32_t scalar);

// Unicode white space (line breaks included).
bool isWhiteSpace(char32_t scalar);
// The tab and the Unicode space separators.
bool isBlank(char32_t scalar);
// The byte offset and length of the first scalar matching `match`, or nothing.
struct ByteRange {
    std::size_t offset = 0;
    std::size_t length = 0;
};
std::optional<ByteRange> findScalar(std::string_view text, bool (*match)(char32_t));
// Scalars matching `drop` removed from both ends.
std::string trimmed(std::string_view text, bool (*drop)(char32_t));

// Canonical composed form.
std::string nfc(std::string_view text);

// The characters (extended grapheme clusters) of a text, as written.
std::vector<std::string> characters(std::string_view text);
std::size_t characterCount(std::string_view text);

} // namespace kelvane::MandarinText
