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

// Spelling of whole numbers below one thousand, lower case, without "and" or hyphens.
std::string spell(int n);
// The ordinal of a spelled number ("twenty three" -> "twenty third").
std::string ordinalOf(const std::string& spelled);
std::string twoDigits(int n); // "05"

// Number machines shared by the classes. Inputs are ASCII digits; outputs spoken words.
Fst digitWords();    // "0".."9" -> "zero".."nine"
Fst cardinalWords(); // 0 .. 999,999,999,999 with or without thousands commas
Fst cardinalPlain(); // the same without commas
Fst ordinalWords();  // digits of a cardinal -> its ordinal reading
Fst exceptOne();     // digit strings (commas allowed) other than "1"
Fst negativeField(); // "-" -> negative: "-"

// One token machine per class, each a `tokens { ... }` block.
Fst cardinalToken();
Fst ordinalToken();
Fst decimalToken();
Fst moneyToken();
Fst measureToken();
Fst timeToken();
Fst dateToken();
Fst fractionToken();
// Blocks nested in other classes.
Fst cardinalBlock();
Fst decimalBlock();

Fst classify();
Fst verbalize();
Fst postProcess();

} // namespace textnorm::tool::en
