// "5. Januar 2024" fünfter Januar zweitausendvierundzwanzig, "5. Jan. 2024", "05.01.2024",
// "5.1.2024", "2024-01-05"; the day as an ordinal, the year as years are said.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {
namespace {

const std::vector<std::string> kMonths = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
                                          "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
const char* const kShort[] = {"Jan.", "Feb.", "Mär.", "Apr.", "", "Jun.", "Jul.", "Aug.", "Sep.", "Okt.", "Nov.", "Dez."};

Fst monthName() {
    Pairs pairs;
    for (int m = 0; m < 12; ++m) {
        pairs.emplace_back(kMonths[m], kMonths[m]);
        if (*kShort[m]) pairs.emplace_back(kShort[m], kMonths[m]);
    }
    pairs.emplace_back("Sept.", "September");
    pairs.emplace_back("Jänner", "Januar");
    return field("month", table(pairs));
}

// The day of the month: "5" fünfte and the ending.
Fst day(bool padding, const std::string& ending) {
    return field("day", daysOfMonth(padding, [&](int d) { return ordinalOf(spell(d, "eins")) + ending; }));
}

Fst year() { return field("year", yearWords()); }

} // namespace

// The fields come in the order written; the verbalizer takes day, month, year, which one of
// the driver's orderings offers for an ISO date.
Fst dateToken(const std::string& ending) {
    Fst written = seq({day(false, ending), del("."), gap(), monthName(), opt(seq({gap(), year()}))});
    Fst numeric = seq({day(true, ending), del("."), field("month", monthNumbers(kMonths)), del("."), year()});
    Fst iso = seq({year(), del("-"), field("month", monthNumbers(kMonths)), del("-"), day(true, ending)});
    return token(block("date", alt({std::move(written), std::move(numeric), std::move(iso)})));
}

Fst yearToken() {
    // Only the years that are said by hundreds; the others read the same as numbers.
    Fst byHundreds = seq({accept("1"), anyOf("123456789"), digit(), digit()});
    return token(block("date", field("year", restrictInput(byHundreds, yearWords()))));
}

} // namespace textnorm::tool::de
