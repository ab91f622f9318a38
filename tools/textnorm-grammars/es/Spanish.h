#pragma once

// The Spanish grammars: numbers written with "." or a blank between thousands and a decimal
// comma, said in Spanish words ("veintiún mil", "un millón", "mil millones").
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::es {

using namespace textnorm::tool::common;
// The English grammars read tags with readers of the same names that add no blank after a value;
// these name the shared readers wherever both are in sight.
using common::copied;
using common::said;
using common::saidBlock;
using common::tagBlanks;

// Spelling of 1..99 with `one` for a final 1 ("uno", "un", "una").
std::string below100(int n, const std::string& one);
// Digits (with thousands separators) to words: "uno" at the end; before a masculine noun
// "un", before a feminine noun "una" (and "-cientas").
Fst cardinalWords();
Fst cardinalBefore(bool feminine);
const std::vector<std::string>& digitNames();
Amounts amounts();

// The commonest counted nouns, whose gender the number before them takes.
const Nouns& nouns();

Fst cardinalToken();
// A number before a feminine noun or after a feminine article: "una", "veintiuna", "doscientas".
Fst cardinalTokenBefore(bool feminine);
// A number and the noun after it, the number in the noun's gender: "21 casas" veintiuna casas.
Fst countedToken();
// After a feminine article: a number alone, or before a word taken for a noun, feminine.
Fst countedAfterFeminineArticle();
Fst ordinalToken();
Fst ordinalBeforeNounToken();
Fst fractionBeforeNounToken();
Fst decimalBlock();
Fst decimalToken();
Fst fractionToken();
const std::vector<Currency>& currencies();
Fst moneyToken();
Fst measureToken();
Fst timeToken();
Fst dateToken();
Fst slashDateToken();
Fst telephoneToken();
Fst electronicToken();

Fst classify();
Fst verbalize();

} // namespace textnorm::tool::es
