// "5 de enero de 2024" cinco de enero de dos mil veinticuatro, "05/01/2024", "5/1/2024",
// "2024-01-05"; the verbalizer says "de" between the parts.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {
namespace {

const std::vector<std::string> kMonths = {"enero", "febrero", "marzo",      "abril",   "mayo",      "junio",
                                          "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};

Fst monthName() { return field("month", alt({monthNames(kMonths, true), mapping("setiembre", "septiembre")})); }

Fst day(bool padding) {
    return field("day", daysOfMonth(padding, [](int d) { return below100(d, "uno"); }));
}

Fst year() { return field("year", restrictInput(plainDigits(4, 4), cardinalWords())); }

Fst de() { return seq({gap(), del("de"), gap()}); }

} // namespace

// The fields come in the order written; the verbalizer takes day, month, year, which one of
// the driver's orderings offers for an ISO date.
Fst dateToken() {
    Fst written = seq({day(false), de(), monthName(), opt(seq({de(), year()}))});
    Fst numeric = seq({day(true), del("/"), field("month", monthNumbers(kMonths)), del("/"), year()});
    Fst iso = seq({year(), del("-"), field("month", monthNumbers(kMonths)), del("-"), day(true)});
    return token(block("date", alt({std::move(written), std::move(numeric), std::move(iso)})));
}

} // namespace textnorm::tool::es
