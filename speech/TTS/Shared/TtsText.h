#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::TtsText {

// Character tests and trimming shared by the text front ends, on UTF-8 text. A character
// (extended grapheme cluster) is judged by its first scalar, as Unicode's properties give it.

// Without leading and trailing space separators (Zs) and tabs.
std::string trimmingSpacesAndTabs(std::string_view text);
// Without leading and trailing space separators, tabs and line breaks (U+000A to U+000D,
// U+0085, U+2028, U+2029).
std::string trimmingWhitespacesAndNewlines(std::string_view text);

// The first scalar of a text (U+FFFD for a malformed sequence, 0 for an empty text).
char32_t firstScalar(std::string_view text);
bool isLetter(char32_t scalar);     // Alphabetic
bool isNumber(char32_t scalar);     // any numeric type
bool isWhitespace(char32_t scalar); // White_Space

// The pieces between the separators, empty pieces dropped.
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator);

// Whether any scalar of the text has a numeric value.
bool containsNumber(std::string_view text);

// The text as a reader of the page reads it, written the way the same words are typed plainly,
// so that what other tools put into a text (PDF extraction, web pages, input methods, macOS file
// names) is said as the plain text is. On top of the grammar normaliser's reading (letters and
// their combining marks composed; soft hyphens, direction marks, the word joiner and byte-order
// marks left out; full-width digits and the spaces that break no line made plain; U+2019 inside
// a word the ASCII apostrophe):
// - A word broken at a line end is one word again: after a hyphen ("recog-⏎nition" reads
//   "recog-nition", which the lexicons find under "recognition", and "well-⏎known" stays
//   "well-known") and after a soft hyphen ("recog" U+00AD "⏎nition" reads "recognition"). Line
//   ends are any of LF, CR LF, a lone CR, form feed, vertical tab, U+0085, U+2028 and U+2029,
//   with blanks around them. Every other line end is a line feed.
// - The zero-width space and the variation selectors are left out; a zero-width joiner or
//   non-joiner after a Latin, Greek or Cyrillic letter or digit is left out too (it joins
//   nothing there); elsewhere the joiners stay, as they shape emoji and Indic letters.
// - Letters and digits written in a compatibility form are the plain ones: the ligatures
//   ("ﬁ" as "fi"), full-width forms ("ＡＢＣ１" as "ABC1", U+3000 as a blank, "，" as
//   ","), mathematical styles, Roman numeral characters ("Ⅻ" as "XII") and unit squares
//   whose plain form is letters ("㎞" as "km"). Symbols whose compatibility form changes what
//   is said (superscripts and fractions, "™", "№") stay as written.
// - The hyphen U+2010 and the non-breaking hyphen U+2011 are "-"; U+02BC and the prime U+2032
//   between two letters are the ASCII apostrophe ("donʼt").
// Valid UTF-8 in, valid UTF-8 out (a malformed sequence reads as U+FFFD).
std::string readingForm(std::string_view text);

} // namespace kelvane::TtsText
