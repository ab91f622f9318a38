#pragma once

#include <string>

namespace textnorm {

// The text as the grammars read it: what writes the same thing another way is written the way
// the grammars know, so that a reader's reading does not hang on the typing.
// - A letter and the combining marks after it are composed ("e" and U+0301 reads as "é"); a
//   character without a combining mark after it stays as written, composed or not.
// - Characters that are neither seen nor said (the soft hyphen, the marks of writing direction,
//   the word joiner, a byte-order mark) are left out; the zero-width joiners stay.
// - Full-width digits ("２０２４", Japanese and Chinese typing) are the ASCII digits, and a
//   full-width "." or "/" between two digits is the ASCII mark ("３．１４", "１／２").
// - Where words are separated by blanks (`spaced`), the spaces that do not break a line (U+00A0,
//   U+202F, U+2000 to U+200A, U+205F) are blanks, and an apostrophe U+2019 inside a word or before
//   a digit ("don’t", "l’homme", "’80s") is the ASCII one.
// Valid UTF-8 in, valid UTF-8 out.
// - Where the grammars do not read the fraction characters themselves (`fractionCharacters`
//   false), one that no digit stands beside ("½ Tasse") is written with digits ("1/2 Tasse").
std::string readingForm(const std::string& text, bool spaced, bool fractionCharacters);

} // namespace textnorm
