#pragma once

// Building blocks shared by the grammars of the languages other than English: the sentence
// machine that cuts text into plain tokens and class readings, and the verbalizer's pieces.
// The byte-level primitives are the English grammars' own.
#include "tools/textnorm-grammars/Primitives.h"

#include <functional>
#include <string>
#include <vector>

namespace textnorm::tool {

// Strings of `all` that `remove` does not accept (both acceptors, `remove` unweighted).
Fst minus(const Fst& all, const Fst& remove);

// One character out of `chars` (UTF-8 strings), copied.
Fst oneOf(const std::vector<std::string>& chars);

// A range of Unicode scalar values, both ends included.
struct CodePoints {
    char32_t first, last;
};

// One UTF-8 character whose scalar value lies in one of `ranges`, copied.
Fst charsIn(const std::vector<CodePoints>& ranges);

// Letters of the scripts that write words without blanks between them: Han, kana, hangul.
const std::vector<CodePoints>& eastAsianLetters();

// What a token reading may stand right next to: blanks, punctuation (the ASCII marks
// !"'(),.:;?[]{} and the backquote, quotation marks, dashes, the danda, CJK and full-width
// punctuation) and the style's separating letters. Everything else glues to a number: Latin
// letters and those of other scripts, digits, and symbols such as "%", "°", "/", "€", "²" or
// "#". A run of such characters around a number ("5km/h", "21वीं", "50%a") is read whole by
// readings or left exactly as written, never in part. ".", ",", ":", "'", "/" and "-" between
// two digits tie them, so "v1.2.3" or "3.14.15" are read whole or left whole too, and a "."
// right before a number glues to it (".5", "a.5") while one after it ends a sentence ("5.").
struct SentenceStyle {
    // Blanks become tokens of their own, copied (texts joined without a separator); otherwise
    // they only separate tokens and are dropped.
    bool keepBlanks = true;
    // Digit characters besides ASCII that the rule above treats as digits.
    std::vector<std::string> extraDigits;
    // Letters a reading may stand next to (see eastAsianLetters).
    std::vector<CodePoints> separatingLetters;
};

// The classify grammar of a sentence: `readings` (a union of `tokens { ... }` machines) where
// the rule above allows one, every other run of non-blank text one `name` token. A reading
// costs less than the plain text it covers; text without any reading has no path, so the
// driver hands it back as written.
Fst sentence(const Fst& readings, const SentenceStyle& style);

// Numbers in groups of four digits (Han and kanji numerals): "0" as `zero`, else a head group
// (`head(unit)`: one to four digits without a leading zero) and, for each lower unit of `units`
// (lowest first), a later group of exactly four digits (`later(unit)`).
Fst fourDigitGroups(const std::function<Fst(const char*)>& head, const std::function<Fst(const char*)>& later, const std::string& zero,
                    const std::vector<const char*>& units);
// `plain` (over digits) also reading its input with thousands commas ("12,345,678").
Fst withThousandsCommas(const Fst& plain);
// The numbers from `from` to `to` as `spell` says them, "05" allowed when `padded`.
Fst smallNumbers(int from, int to, bool padded, const std::function<std::string(int)>& spell);

// A unit written after a number and its spoken words.
struct WrittenUnit {
    const char *written, *spoken;
    bool spaced; // may stand after a blank (single letters would read words as units)
};
// `units: "..."` for a written unit straight after the number, or after blanks for those that
// may stand there.
Fst unitAfterNumber(const std::vector<WrittenUnit>& units);

// Verbalizer pieces: each reads the serialised token text (blanks around names and braces as
// the driver writes them) and deletes the tag syntax.
Fst tagBlanks();
// `name: "value" ` said through `say`.
Fst said(const std::string& name, Fst say);
// A class field's value (classify writes none with a double quote in it).
Fst fieldValue();
// `name: "value" ` said as written.
Fst copied(const std::string& name);
// `name { ... }`.
Fst saidBlock(const std::string& name, Fst inner);
// A whole token: ` tokens { <inner> } `, or a plain `name` token copied (its value may hold
// double quotes).
Fst spokenToken(Fst inner);

// The finished grammar: input-sorted transitions, the library's binary form.
std::vector<uint8_t> finish(Fst f);

} // namespace textnorm::tool
