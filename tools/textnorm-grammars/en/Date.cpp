// "January 5, 2024", "Jan 5", "5 January 2024" and "2024-01-05". The fields come in the order
// written; the verbalizer takes month, day, year, which one of the driver's orderings offers.
// Years are said as the say-as year reading says them ("nineteen oh five", "two thousand five",
// "twenty ten"); standing alone, the years 1000 to 2099 and the decades ("1990s", "'80s",
// "30s") are read as the fallback rules read them.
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

Fst year() { return field("year", yearWords()); }

Fst blank() { return plus(del(" ")); }

} // namespace

Fst yearWords() {
    Pairs high, low, lowTens, twoThousands;
    for (int n = 10; n <= 99; ++n)
        if (n != 20) high.emplace_back(std::to_string(n), spell(n));
    for (int n = 0; n <= 99; ++n) {
        const std::string said = n == 0 ? " hundred" : n < 10 ? " oh " + spell(n) : " " + spell(n);
        low.emplace_back(twoDigits(n), said);
        if (n >= 10) lowTens.emplace_back(twoDigits(n), said);
    }
    for (int n = 0; n <= 9; ++n) twoThousands.emplace_back(twoDigits(n), n == 0 ? "" : " " + spell(n));
    return compact(alt({seq({rewrites(high), rewrites(low)}), seq({cross("20", "twenty"), rewrites(lowTens)}),
                        seq({cross("20", "two thousand"), rewrites(twoThousands)})}));
}

Fst yearToken() {
    const Fst digit = anyOf(kDigits);
    Fst years = restrictInput(alt({seq({accept("1"), repeat(digit, 3, 3)}), seq({accept("20"), repeat(digit, 2, 2)})}), yearWords());
    // A decade is a number ending in zero followed by "s": four digits read as a year (or as a
    // number below one thousand), two as a number, the last word made plural.
    Pairs decades;
    for (int n = 1; n <= 9; ++n) decades.emplace_back(std::to_string(n * 10) + "s", pluralOf(spell(n * 10)));
    for (int n = 10; n <= 9990; n += 10) {
        std::string written = std::to_string(n);
        written.insert(0, 4 - written.size(), '0');
        decades.emplace_back(written + "s", pluralOf(yearText(n)));
    }
    Fst decade = seq({opt(del("'")), compact(rewrites(decades))});
    return token(block("date", field("year", alt({std::move(years), std::move(decade)}))));
}

Fst dateToken() {
    Fst monthFirst = seq({monthName(), blank(), day(false), opt(seq({opt(del(",")), blank(), year()}))});
    Fst dayFirst = seq({day(false), blank(), monthName(), opt(seq({blank(), year()}))});
    Fst iso = seq({year(), del("-"), monthNumber(), del("-"), day(true)});
    return token(block("date", alt({std::move(monthFirst), std::move(dayFirst), std::move(iso)})));
}

} // namespace textnorm::tool::en
