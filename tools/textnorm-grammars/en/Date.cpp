// "January 5, 2024", "Jan 5", "5 January 2024" and "2024-01-05". The fields come in the order
// written; the verbalizer takes month, day, year, which one of the driver's orderings offers.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {
namespace {

const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                               "july",    "august",   "september", "october", "november", "december"};

Fst monthName() {
    Pairs pairs;
    for (const char* m : kMonths) {
        std::string full = m;
        std::string written = full;
        written[0] = char(written[0] - 'a' + 'A');
        pairs.emplace_back(written, full);
        if (full.size() > 3) {
            std::string shortName = written.substr(0, 3);
            pairs.emplace_back(shortName, full);
            pairs.emplace_back(shortName + ".", full);
        }
    }
    pairs.emplace_back("Sept", "september");
    pairs.emplace_back("Sept.", "september");
    return field("month", rewrites(pairs));
}

Fst monthNumber() {
    Pairs pairs;
    for (int m = 1; m <= 12; ++m) pairs.emplace_back(twoDigits(m), kMonths[m - 1]);
    return field("month", rewrites(pairs));
}

Fst day(bool padded) {
    Pairs pairs;
    for (int d = 1; d <= 31; ++d) {
        if (padded || d >= 10) pairs.emplace_back(twoDigits(d), ordinalOf(spell(d)));
        if (!padded && d < 10) pairs.emplace_back(std::to_string(d), ordinalOf(spell(d)));
    }
    return field("day", rewrites(pairs));
}

// Four-digit years in pairs ("twenty twenty four", "nineteen oh five", "nineteen hundred");
// a year with two zeros in the middle as a cardinal ("two thousand five").
Fst year() {
    Pairs first, second{{"00", " hundred"}};
    for (int n = 10; n <= 99; ++n) first.emplace_back(std::to_string(n), spell(n));
    for (int n = 1; n <= 9; ++n) second.emplace_back(twoDigits(n), " oh " + spell(n));
    for (int n = 10; n <= 99; ++n) second.emplace_back(std::to_string(n), " " + spell(n));
    Fst pairs = weighted(seq({rewrites(first), rewrites(second)}), 0.01f);
    Fst thousands = restrictInput(seq({anyOf("123456789"), accept("00"), anyOf("0123456789")}), cardinalPlain());
    return field("year", alt({std::move(pairs), std::move(thousands)}));
}

Fst blank() { return plus(del(" ")); }

} // namespace

Fst dateToken() {
    Fst monthFirst = seq({monthName(), blank(), day(false), opt(seq({opt(del(",")), blank(), year()}))});
    Fst dayFirst = seq({day(false), blank(), monthName(), opt(seq({blank(), year()}))});
    Fst iso = seq({year(), del("-"), monthNumber(), del("-"), day(true)});
    return token(block("date", alt({std::move(monthFirst), std::move(dayFirst), std::move(iso)})));
}

} // namespace textnorm::tool::en
