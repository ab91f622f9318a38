#pragma once

// The Hindi grammars: numbers in the words of the Indian system (सौ, हज़ार, लाख, करोड़, अरब, खरब)
// as ICU spells them, from ASCII or Devanagari digits with Indian or western grouping. Classify
// writes the spoken words into the fields; verbalize says them in order, one blank apart.
#include "tools/textnorm-grammars/Tokens.h"
#include "tools/textnorm-grammars/hi/Words.h"

#include <string>
#include <vector>

namespace textnorm::tool::hi {

// Devanagari digits ०..९.
const std::vector<std::string>& devanagariDigits();

Fst digitWord();    // "0".."9" -> शून्य..नौ
Fst digitsSpaced(); // digits one by one, a blank between
Fst spellNumber();  // digits of 0 .. 99,99,99,99,99,999 -> words
// The three forms of an ordinal: masculine (पाँचवाँ), feminine (पाँचवीं) and the oblique or
// plural masculine (पाँचवें), with पहला, दूसरा, तीसरा, चौथा and छठा changing their ending alike.
enum class OrdinalForm { masculine, feminine, oblique };
// "1", "2", "3", "4", "6" -> पहला ... छठा in the form; every other number is its cardinal with
// the form's ending (वाँ, वीं, वें).
Fst spellOrdinal(OrdinalForm form);
const char* ordinalEnding(OrdinalForm form);
// The digits of a year: 1100 to 1999 by hundreds ("1947" -> उन्नीस सौ सैंतालीस), the others as
// cardinals (दो हज़ार चौबीस).
Fst yearWords();
// A written whole number -> its digits: no leading zero, Indian or western commas dropped, at
// most `most` digits.
Fst numberDigits(int most);
Fst number(int from, int to, bool padded);          // a small range, "05" allowed when padded
Fst negativeField(const std::string& minus = "ऋण"); // "-" -> negative: the word

// The major and minor unit of every currency money reads.
const std::vector<std::pair<std::string, std::string>>& currencyUnits();

// `minus` is the word said for a leading "-": ऋण, as ICU says it, or माइनस of a temperature.
Fst cardinalBlock(const std::string& minus = "ऋण");
Fst decimalBlock(const std::string& minus = "ऋण");

Fst cardinalToken();
Fst decimalToken();
Fst fractionToken();
Fst measureToken();
Fst moneyToken();
Fst ordinalToken();
Fst dateToken();
Fst slashDateToken(); // a day and a month without a year: "15/4" पन्द्रह अप्रैल
Fst timeToken();
Fst telephoneToken();
Fst electronicToken();

Fst classify();
Fst verbalize();
Fst postProcess();

} // namespace textnorm::tool::hi
