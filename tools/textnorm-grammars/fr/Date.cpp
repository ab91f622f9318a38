// "5 janvier 2024" cinq janvier deux mille vingt quatre, "1er mai" premier mai, "05/01/2024",
// "2024-01-05"; the first of the month is "premier", the year as years are said.
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {
namespace {

const std::vector<std::string> kMonths = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                          "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};

Fst day(bool padding) {
    return field("day", alt({mapping("1er", "premier"),
                             daysOfMonth(padding, [](int d) { return d == 1 ? "premier" : below100(d, "un", true); })}));
}

Fst year() { return field("year", yearWords()); }

} // namespace

// The fields come in the order written; the verbalizer takes day, month, year, which one of
// the driver's orderings offers for an ISO date.
Fst dateToken() {
    Fst written = seq({day(false), gap(), field("month", monthNames(kMonths, true)), opt(seq({gap(), year()}))});
    Fst numeric = seq({day(true), del("/"), field("month", monthNumbers(kMonths)), del("/"), year()});
    Fst iso = seq({year(), del("-"), field("month", monthNumbers(kMonths)), del("-"), day(true)});
    return token(block("date", alt({std::move(written), std::move(numeric), std::move(iso)})));
}

} // namespace textnorm::tool::fr
