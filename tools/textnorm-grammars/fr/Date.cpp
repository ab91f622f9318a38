// "5 janvier 2024" cinq janvier deux mille vingt quatre, "5 janv. 2024", "1er mai" premier mai, "05/01/2024",
// "2024-01-05", and a day and a month without a year ("15/4" quinze avril); the first of the
// month is "premier", the year as years are said.
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {
namespace {

const std::vector<std::string> kMonths = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                          "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};

std::string dayOfMonth(int d) { return d == 1 ? "premier" : below100(d, "un", true); }

Fst day(bool padding) { return field("day", alt({mapping("1er", "premier"), daysOfMonth(padding, dayOfMonth)})); }

Fst year() { return field("year", yearWords()); }

// The short names with a point ("5 janv. 2024"), said in full; "mars", "mai", "juin" and "août"
// have none.
Fst shortMonthName() {
    Pairs pairs;
    for (const auto& [written, month] : Pairs{{"janv.", "janvier"},
                                              {"févr.", "février"},
                                              {"avr.", "avril"},
                                              {"juil.", "juillet"},
                                              {"sept.", "septembre"},
                                              {"oct.", "octobre"},
                                              {"nov.", "novembre"},
                                              {"déc.", "décembre"}}) {
        pairs.emplace_back(written, month);
        pairs.emplace_back(capitalised(written), month);
    }
    return field("month", table(pairs));
}

} // namespace

// The fields come in the order written; the verbalizer takes day, month, year, which one of
// the driver's orderings offers for an ISO date.
Fst dateToken() {
    // A short month name only with a year after it, so that its point never ends a sentence.
    Fst written = alt({seq({day(false), gap(), field("month", monthNames(kMonths, true)), opt(seq({gap(), year()}))}),
                       seq({day(false), gap(), shortMonthName(), gap(), year()})});
    Fst numeric = seq({day(true), del("/"), field("month", monthNumbers(kMonths)), del("/"), year()});
    Fst iso = seq({year(), del("-"), field("month", monthNumbers(kMonths)), del("-"), day(true)});
    return token(block("date", alt({std::move(written), std::move(numeric), std::move(iso)})));
}

// A day and a month without a year are a date where no fraction is written that way ("15/4",
// "14/07") and after the words that say a date follows ("mardi 7/4", "avant le 7/4", "du 7/4 au
// 9/4"), and are preferred to a fraction of the same digits.
Fst slashDateToken() {
    auto dates = [](bool unlikeFractionsOnly) {
        return token(block("date", slashDateFields(slashDates(true, unlikeFractionsOnly), dayOfMonth,
                                                   [](int m) { return kMonths.at(std::size_t(m - 1)); })));
    };
    DateWords words;
    words.direct = {"lundi",    "mardi", "mercredi", "jeudi",       "vendredi", "samedi",
                    "dimanche", "date",  "échéance", "aujourd'hui", "jusqu'au", "limite"};
    words.linked = {"avant", "après", "depuis", "dès", "partir", "prévu", "prévue", "prévus", "prévues", "fixé", "fixée"};
    words.links = {"le", "du", "au"};
    words.rangeFrom = {"du"};
    words.rangeTo = {"au"};
    words.between = {"et", "ou", "au", "le", "du", "non", "pas", "puis", "ni", "entre", "jusqu'au", "à", "ensuite"};
    return weighted(slashDateReadings(dates(false), dates(true), words), -0.01f);
}

} // namespace textnorm::tool::fr
