// "5 de enero de 2024" cinco de enero de dos mil veinticuatro, "05/01/2024", "5/1/2024",
// "2024-01-05", and a day and a month without a year ("15/4" quince de abril); the verbalizer
// says "de" between the parts.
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

// A day and a month without a year are a date where no fraction is written that way ("15/4",
// "05/04") and after the words that say a date follows ("el martes 7/4", "hasta el 7/4"), and
// are preferred to a fraction of the same digits.
Fst slashDateToken() {
    auto dates = [](bool unlikeFractionsOnly) {
        return token(block("date", slashDateFields(
                                       slashDates(true, unlikeFractionsOnly), [](int d) { return below100(d, "uno"); },
                                       [](int m) { return kMonths.at(std::size_t(m - 1)); })));
    };
    DateWords words;
    words.direct = {"lunes", "martes", "miércoles", "jueves",  "viernes", "sábado", "domingo",   "día",
                    "fecha", "hoy",    "plazo",     "entrega", "límite",  "cierre", "caducidad", "vencimiento"};
    words.linked = {"hasta",   "desde",    "antes",   "después", "partir", "vence", "vencen", "venció", "caduca",
                    "empieza", "comienza", "termina", "acaba",   "cierra", "abre",  "llega",  "sale"};
    words.links = {"el", "del", "al"};
    words.rangeFrom = {"del"};
    words.rangeTo = {"al"};
    words.between = {"y", "e", "o", "u", "ni", "no", "el", "al", "del", "a", "hasta", "desde", "entre", "luego"};
    return weighted(slashDateReadings(dates(false), dates(true), words), -0.01f);
}

} // namespace textnorm::tool::es
