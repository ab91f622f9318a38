#pragma once

// The Mandarin grammars: numbers in Han numerals, with 零 for the zero digit and for gaps, 一十
// inside a number but 十 at its head, and 二 (never 两). Classify writes the spoken words into
// the fields; verbalize puts them in order and adds the words that join them.
#include "tools/textnorm-grammars/Tokens.h"

#include <cstdint>
#include <string>

namespace textnorm::tool::zh {

// Spelling of a whole number (0 <= n < 10^16).
std::string spell(int64_t n);
// Digit by digit ("2024" -> "二零二四").
std::string spellDigits(const std::string& digits);

Fst digit();         // "0".."9" -> 零..九
Fst cardinalPlain(); // 0 .. 9,999,999,999,999,999 without grouping
Fst cardinalWords(); // the same, with or without thousands commas
Fst digitsWords();   // a digit string with a leading zero, read digit by digit
Fst negativeField(); // "-" -> negative: "负"
// ".5", ".50" -> fractional_part: "五"; ".0" and ".00" say nothing.
Fst fractionalDigits();
Fst number(int from, int to, bool padded); // a small range, "05" allowed when padded

// Blocks nested in other classes.
Fst cardinalBlock();
Fst decimalBlock();

Fst cardinalToken();
Fst decimalToken();
Fst fractionToken();
Fst measureToken();
Fst moneyToken();
Fst ordinalToken();
Fst dateToken();
Fst timeToken();

Fst classify();
Fst verbalize();

} // namespace textnorm::tool::zh
