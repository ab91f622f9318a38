#pragma once

// The French grammars: numbers written with a blank or "." between thousands and a decimal
// comma, said in French words with blanks for the hyphens ("vingt et un", "quatre vingts").
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::fr {

using namespace textnorm::tool::common;

// Spelling of 1..99 with `one` for a final 1 ("un", "une"); `last`: nothing follows, so
// "quatre vingts" keeps its "s".
std::string below100(int n, const std::string& one, bool last);
// The ordinal of a spelled whole number above one ("vingt et un" -> "vingt et unième").
std::string ordinalOf(const std::string& spelled);
Fst cardinalWords();
Fst yearWords();
const std::vector<std::string>& digitNames();

Fst cardinalToken();
Fst ordinalToken();
Fst decimalToken();
Fst fractionToken();
Fst dateToken();

Fst classify();
Fst verbalize();

} // namespace textnorm::tool::fr
