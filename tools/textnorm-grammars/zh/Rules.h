#pragma once

// The Mandarin grammars: numbers in Han numerals, with 零 for the zero digit and for gaps, 一十
// inside a number but 十 at its head. A bare number says 二; a number of things (before a
// measure word, a unit or a currency, or with a scale such as 万) counts with 两 where ICU's
// alternate cardinal rules put it (两个, 两千克, 两万, but 十二个, 二十个). Classify writes the
// spoken words into the fields; verbalize puts them in order and adds the words that join them.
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
Fst countWords();    // the same as a count: 两 for a two before 百 or 千 and for a head group of two
Fst digitsWords();   // a digit string with a leading zero, read digit by digit
Fst negativeField(); // "-" -> negative: "负"
Fst rangeMark();     // "-", "~", "～", "〜" or "–" between the ends of a range, deleted
Fst scaleField();    // 百, 千, 万, 亿 ... written after the digits ("2万") -> quantity
// ".5", ".50" -> fractional_part: "五"; ".0" and ".00" say nothing.
Fst fractionalDigits();
Fst fractionalField();                     // the same without ".0" and ".00"
Fst number(int from, int to, bool padded); // a small range, "05" allowed when padded

// Blocks nested in other classes.
Fst cardinalBlock(); // a bare number, with 二
// A number of things: a count, a negative count or a range of counts, each with an optional
// scale ("2万" -> 两万, "2-3" -> 两到三); `minus` is the word for a leading "-".
Fst countBlock(const std::string& minus = "负");
Fst decimalBlock(const std::string& minus = "负"); // with an optional scale ("1.5亿")
// The measure words and units written in Han characters that a count stands before ("个",
// "次", "公里"), copied; "units" field.
Fst measureWordField();

Fst cardinalToken();
Fst ratioToken(); // "3:2" -> 三比二: a cardinal, 比 as a word of its own, a cardinal
Fst decimalToken();
Fst fractionToken();
Fst measureToken();
Fst moneyToken();
Fst ordinalToken();
Fst dateToken();
Fst slashDateToken(); // a month and a day without a year: "12/25" 十二月二十五日
Fst timeToken();
Fst telephoneToken();

Fst classify();
Fst verbalize();

} // namespace textnorm::tool::zh
