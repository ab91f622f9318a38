#pragma once

// Building blocks of the English grammars: byte-level acceptors, rewrites and the tag text the
// driver parses. Every machine is over the byte alphabet (labels 1..255, 0 is epsilon).
#include <fst/fstlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace textnorm::tool {
// The library's "vector" binary form of a machine.
std::vector<uint8_t> writeBinary(const fst::StdVectorFst& f);
} // namespace textnorm::tool

namespace textnorm::tool::en {

using Fst = fst::StdVectorFst;
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline const std::string kDigits = "0123456789";

Fst accept(const std::string& s);
Fst cross(const std::string& in, const std::string& out);
inline Fst del(const std::string& s) { return cross(s, ""); }
inline Fst ins(const std::string& s) { return cross("", s); }
// One byte out of `bytes`, copied.
Fst anyOf(const std::string& bytes);
// One byte that is not in `bytes` and is not 0, copied.
Fst noneOf(const std::string& bytes);
Fst rewrites(const Pairs& pairs);
Fst alt(std::vector<Fst> parts);
Fst seq(std::vector<Fst> parts);
// Closures of machines that read at least one byte on every path, so no input-epsilon cycle.
Fst star(Fst f);
Fst plus(Fst f);
Fst opt(Fst f);
// `f` exactly `from` to `to` times in a row.
Fst repeat(const Fst& f, int from, int to);
Fst weighted(Fst f, float w);
// The same relation with the fewest states: determinised and minimised over (input, output,
// weight) triples, so paths that start alike share their states.
Fst compact(Fst f);
// Reads what `machine` reads, limited to the strings `filter` accepts.
Fst restrictInput(const Fst& filter, const Fst& machine);
// Runs `second` over the output of `first`.
Fst then(const Fst& first, const Fst& second);

// Tag text: `name: "value" `, `name { ... } `, one token block, and the order flag.
Fst field(const std::string& name, Fst value);
Fst block(const std::string& name, Fst inner);
Fst token(Fst inner);
Fst preserveOrder();
// Copies `sub` into `host`, entered from each of `from` with weight `w` and left from each of
// its final states to `to`; nothing when `sub` has no start or nothing enters it.
void attach(Fst& host, const Fst& sub, const std::vector<Fst::StateId>& from, Fst::StateId to, float w);
// The same, but a final state s of `sub` leaves to `to[ends[s]]`.
void attachRouted(Fst& host, const Fst& sub, const std::vector<int>& ends, const std::vector<Fst::StateId>& from,
                  const std::vector<Fst::StateId>& to, float w);

// Number words as the spell-out rules write them, lower case, without "and", with blanks where
// those rules put hyphens.
std::string spell(int n);                          // 0 .. 999
std::string spellWhole(uint64_t n);                // 0 .. 999,999,999,999,999,999
std::string ordinalOf(const std::string& spelled); // "twenty three" -> "twenty third"
std::string yearText(int n);                       // 1985 -> "nineteen eighty five", 1005 -> "one thousand five"
std::string pluralOf(const std::string& words);    // "nineteen ninety" -> "nineteen nineties"
std::string twoDigits(int n);                      // "05"

// Number machines shared by the classes. Inputs are ASCII digits; outputs spoken words.
Fst digitWords();                      // "0".."9" -> "zero".."nine"
Fst digitsSpoken();                    // one or more digits, one word each: "007" -> "zero zero seven"
Fst cardinalPlain();                   // 0 .. 999,999,999,999,999,999 written without commas or leading zeros
Fst cardinalWords();                   // the same, also with thousands commas
Fst cardinalGrouped();                 // only the numbers written with thousands commas
Fst cardinalZeros();                   // digits with leading zeros, read as their value ("007" -> "seven")
Fst ordinalWords(const Fst& cardinal); // the cardinal's reading with its last word made ordinal
Fst yearWords();                       // "1000" .. "9999" read as years
Fst exceptOne();                       // digit strings (commas allowed) other than "1"
Fst negativeField();                   // "-" -> negative: "-"
Fst spaceBetween();                    // blanks between a number and its unit, dropped (U+00A0 too)
Fst perUnit();                         // "/h" -> "per hour", "/month" -> "per month"

// One machine per class, each a `tokens { ... }` block. A joinable reading may stand next to a
// "/" or "-" that joins it to another joinable reading ("10-12", "9:30-10:30"); the others may
// not, so a fraction, a date or a telephone number is never glued to a further number. Where a
// class has both, `joinable` picks its forms without a minus, and the others are those with one.
Fst cardinalToken(bool joinable);
Fst ordinalToken();
Fst decimalToken(bool joinable);
Fst moneyToken(bool joinable);
// The currencies of money readings: the sign and the names of the units (no minor unit: no
// cents).
struct Currency {
    const char *sign, *major, *majors, *minor, *minors;
};
const std::vector<Currency>& currencies();
Fst measureToken(bool joinable);
Fst timeToken();
Fst durationToken();  // "3:12:45" after a word that takes a time taken ("in", "of")
Fst shortCodeToken(); // "55123": a short number to call or text, digit by digit
Fst dateToken();
Fst yearToken();     // years and decades standing alone
Fst quantityToken(); // the years' numbers 1010 to 2099 read as counts ("1500 meters")
Fst fractionToken();
Fst telephoneToken();
Fst electronicToken();
// Blocks nested in other classes.
Fst cardinalBlock(bool negative);
Fst decimalBlock(bool negative);
// The fields of a fraction block: a fraction alone ("1/2", "5/4", "½") and a whole number
// before a proper one ("3 1/2", "1½").
Fst fractionOfNumbers();
Fst mixedNumber();

// Words that tell a count from a year (whole words, acceptors): a plural noun ("users",
// "people"), a unit in full ("years", "meters"), a counting adjective ("more", "new"), and a word
// after which a number is a year ("in", "since", "May").
Fst pluralNoun();
Fst unitNoun();
Fst countingWord();
Fst timeWord();
// Words after which h:mm:ss is a time taken, and words before a short code to call or text.
Fst durationWord();
Fst callWord();

Fst classify();
Fst verbalize();
Fst postProcess();

} // namespace textnorm::tool::en
