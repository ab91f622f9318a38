// "5. Januar 2024" fünfter Januar zweitausendvierundzwanzig, "5. Jan. 2024", "05.01.2024",
// "5.1.2024", "2024-01-05"; the day as an ordinal, the year as years are said.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {
namespace {

const char* const kMonths[] = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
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

Fst monthNumber() {
    Pairs pairs;
    for (int m = 1; m <= 12; ++m) {
        pairs.emplace_back(padded(m, 2), kMonths[m - 1]);
        if (m < 10) pairs.emplace_back(std::to_string(m), kMonths[m - 1]);
    }
    return field("month", table(pairs));
}

// The day of the month: "5" fünfte and the ending.
Fst day(bool padding, const std::string& ending) {
    Pairs pairs;
    for (int d = 1; d <= 31; ++d) {
        const std::string said = ordinalOf(spell(d, "eins")) + ending;
        pairs.emplace_back(std::to_string(d), said);
        if (padding && d < 10) pairs.emplace_back(padded(d, 2), said);
    }
    return field("day", table(pairs));
}

Fst year() { return field("year", yearWords()); }

} // namespace

// The fields come in the order written; the verbalizer takes day, month, year, which one of
// the driver's orderings offers for an ISO date.
Fst dateToken(const std::string& ending) {
    Fst written = seq({day(false, ending), del("."), gap(), monthName(), opt(seq({gap(), year()}))});
    Fst numeric = seq({day(true, ending), del("."), monthNumber(), del("."), year()});
    Fst iso = seq({year(), del("-"), monthNumber(), del("-"), day(true, ending)});
    return token(block("date", alt({std::move(written), std::move(numeric), std::move(iso)})));
}

Fst yearToken() {
    // Only the years that are said by hundreds; the others read the same as numbers.
    Fst byHundreds = seq({accept("1"), anyOf("123456789"), digit(), digit()});
    return token(block("date", field("year", restrictInput(byHundreds, yearWords()))));
}

} // namespace textnorm::tool::de
