// "5 janvier 2024" cinq janvier deux mille vingt quatre, "1er mai" premier mai, "05/01/2024",
// "2024-01-05"; the first of the month is "premier", the year as years are said.
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {
namespace {

const char* const kMonths[] = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                               "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};

Fst monthName() {
    Pairs pairs;
    for (const char* m : kMonths) {
        std::string capital = m;
        capital[0] = char(capital[0] - 'a' + 'A');
        pairs.emplace_back(m, m);
        pairs.emplace_back(capital, m);
    }
    return field("month", table(pairs));
}

Fst monthNumber() {
    Pairs pairs;
    for (int m = 1; m <= 12; ++m) {
        pairs.emplace_back(padded(m, 2), kMonths[m - 1]);
        if (m < 10) pairs.emplace_back(std::to_string(m), kMonths[m - 1]);
    }
    return field("month", table(pairs));
}

Fst day(bool padding) {
    Pairs pairs{{"1er", "premier"}};
    for (int d = 1; d <= 31; ++d) {
        const std::string said = d == 1 ? "premier" : below100(d, "un", true);
        pairs.emplace_back(std::to_string(d), said);
        if (padding && d < 10) pairs.emplace_back(padded(d, 2), said);
    }
    return field("day", table(pairs));
}

Fst year() { return field("year", yearWords()); }

} // namespace

// The fields come in the order written; the verbalizer takes day, month, year, which one of
// the driver's orderings offers for an ISO date.
Fst dateToken() {
    Fst written = seq({day(false), gap(), monthName(), opt(seq({gap(), year()}))});
    Fst numeric = seq({day(true), del("/"), monthNumber(), del("/"), year()});
    Fst iso = seq({year(), del("-"), monthNumber(), del("-"), day(true)});
    return token(block("date", alt({std::move(written), std::move(numeric), std::move(iso)})));
}

} // namespace textnorm::tool::fr
