// "5 de enero de 2024" cinco de enero de dos mil veinticuatro, "05/01/2024", "5/1/2024",
// "2024-01-05"; the verbalizer says "de" between the parts.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {
namespace {

const char* const kMonths[] = {"enero", "febrero", "marzo",      "abril",   "mayo",      "junio",
                               "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};

Fst monthName() {
    Pairs pairs;
    for (const char* m : kMonths) {
        std::string capital = m;
        capital[0] = char(capital[0] - 'a' + 'A');
        pairs.emplace_back(m, m);
        pairs.emplace_back(capital, m);
    }
    pairs.emplace_back("setiembre", "septiembre");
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
    Pairs pairs;
    for (int d = 1; d <= 31; ++d) {
        pairs.emplace_back(std::to_string(d), below100(d, "uno"));
        if (padding && d < 10) pairs.emplace_back(padded(d, 2), below100(d, "uno"));
    }
    return field("day", table(pairs));
}

// Years as numbers, which is how Spanish says them.
Fst year() { return field("year", restrictInput(plainDigits(4, 4), cardinalWords())); }

Fst de() { return seq({gap(), del("de"), gap()}); }

} // namespace

// The fields come in the order written; the verbalizer takes day, month, year, which one of
// the driver's orderings offers for an ISO date.
Fst dateToken() {
    Fst written = seq({day(false), de(), monthName(), opt(seq({de(), year()}))});
    Fst numeric = seq({day(true), del("/"), monthNumber(), del("/"), year()});
    Fst iso = seq({year(), del("-"), monthNumber(), del("-"), day(true)});
    return token(block("date", alt({std::move(written), std::move(numeric), std::move(iso)})));
}

} // namespace textnorm::tool::es
