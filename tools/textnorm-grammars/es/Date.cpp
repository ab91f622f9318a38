// "5 de enero de 2024" cinco de enero de dos mil veinticuatro, "5 ene 2024", "05/01/2024", "5/1/2024",
// "2024-01-05", and a day and a month without a year ("15/4" quince de abril); the verbalizer
// says "de" between the parts.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {
namespace {

const std::vector<std::string> kMonths = {"enero", "febrero", "marzo",      "abril",   "mayo",      "junio",
                                          "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};

Fst monthName() { return field("month", alt({monthNames(kMonths, true), mapping("setiembre", "septiembre")})); }

// The short names of the months, with or without a point ("5 ene 2024", "5 ene. 2024"), said in
// full.
Fst shortMonthName() {
    const char* const shortNames[] = {"ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sep", "oct", "nov", "dic"};
    Pairs pairs;
    for (std::size_t m = 0; m < kMonths.size(); ++m)
        for (const std::string& name : {std::string(shortNames[m]), capitalised(shortNames[m])})
            for (const char* point : {"", "."}) pairs.emplace_back(name + point, kMonths[m]);
    for (const char* point : {"", "."}) pairs.emplace_back(std::string("sept") + point, "septiembre");
    return field("month", table(pairs));
}

Fst day(bool padding) {
    return field("day", daysOfMonth(padding, [](int d) { return below100(d, "uno"); }));
}

Fst year() { return field("year", restrictInput(plainDigits(4, 4), cardinalWords())); }

Fst de() { return seq({gap(), del("de"), gap()}); }

} // namespace

// The fields come in the order written; the verbalizer takes day, month, year, which one of
// the driver's orderings offers for an ISO date.
Fst dateToken() {
    // A short month name only with a year after it: "1 mar" is a sea, "5 may" no date.
    Fst written = alt(
        {seq({day(false), de(), monthName(), opt(seq({de(), year()}))}), seq({day(false), gap(), shortMonthName(), gap(), year()})});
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
