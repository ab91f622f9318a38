#pragma once

// The French grammars: numbers written with a blank or "." between thousands and a decimal
// comma, said in French words with blanks for the hyphens ("vingt et un", "quatre vingts").
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::fr {

using namespace textnorm::tool::common;
// The English grammars read tags with readers of the same names that add no blank after a value;
// these name the shared readers wherever both are in sight.
using common::copied;
using common::said;
using common::saidBlock;
using common::tagBlanks;

// Spelling of 1..99 with `one` for a final 1 ("un", "une"); `last`: nothing follows, so
// "quatre vingts" keeps its "s".
std::string below100(int n, const std::string& one, bool last);
// The ordinal of a spelled whole number above one ("vingt et un" -> "vingt et unième").
std::string ordinalOf(const std::string& spelled);
Fst cardinalWords();
// The same before a feminine noun: "une", "vingt et une", "deux cent une".
Fst feminineCardinalWords();
Fst yearWords();
const std::vector<std::string>& digitNames();
// The commonest counted nouns by gender.
const Nouns& nouns();
// "de" and one of `nouns` as plain words, or "d'" joined to one that starts with a vowel sound.
Fst ofNoun(const std::vector<std::string>& nouns);

Fst cardinalToken();
// A number and the noun after it: "21 personnes" vingt et une personnes.
Fst countedToken();
// A number or a decimal and "%" or "‰": "25%" vingt cinq pour cent.
Fst percentToken();
Fst fractionBeforeNounToken();
Fst ordinalToken();
Fst decimalToken();
Fst fractionToken();
Fst dateToken();
// A day and a month without a year: "15/4" quinze avril, "mardi 7/4".
Fst slashDateToken();
Fst timeToken();
Fst telephoneToken();

Fst classify();
Fst verbalize();

} // namespace textnorm::tool::fr
