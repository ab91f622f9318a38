#pragma once

// The Japanese grammars: numbers in kanji numerals as ICU spells them, 〇 for zero, no 一 before
// 十, 百 and 千 but 一 before 万, 億 and 兆, and no word for a gap (百五, 一億一). Classify writes
// the spoken words into the fields; verbalize puts them in order with the words that tie them.
#include "tools/textnorm-grammars/Tokens.h"

#include <string>

namespace textnorm::tool::ja {

// Spelling of a whole number below ten thousand (no gap words, so groups join as they are).
std::string spell(int n);

Fst digit();                               // "0".."9" -> 〇..九
Fst cardinalPlain();                       // 0 .. 9,999,999,999,999,999 without grouping
Fst cardinalWords();                       // the same, with or without thousands commas
Fst number(int from, int to, bool padded); // a small range, "05" allowed when padded

Fst cardinalBlock();

Fst cardinalToken();
Fst decimalToken();
Fst fractionToken();
Fst ordinalToken();
Fst dateToken();
Fst slashDateToken(); // a month and a day without a year: "12/25" 十二月二十五日
Fst timeToken();
Fst measureToken(); // cardinals and decimals with a unit or a currency

Fst classify();
Fst verbalize();

} // namespace textnorm::tool::ja
