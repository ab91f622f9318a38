// "January 5, 2024", "Jan 5", "5 January 2024", "2024-01-05" and "12/31/2025". The fields come in the order
// written; the verbalizer takes month, day, year, which one of the driver's orderings offers.
// Years are said by their two halves ("nineteen oh five", "twenty ten"), except those in the first
// ten of a thousand, said as numbers ("two thousand five", "one thousand", never "ten hundred");
// standing alone, the years 1010 to 2099 and the decades ("1990s", "'80s", "30s") are read as
// the fallback rules read them, unless a plural noun or a unit follows (see Classify.cpp).
#include "tools/textnorm-grammars/en/Rules.h"

#include <functional>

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

// How the digits of a month or day number are written: "03", "3", or either.
enum class Width { padded, unpadded, either };

// The numbers from `first` to `last` written in `width`, said as `say` gives them.
Pairs numbersIn(int first, int last, Width width, const std::function<std::string(int)>& say) {
    Pairs pairs;
    for (int n = first; n <= last; ++n) {
        if (width != Width::unpadded || n >= 10) pairs.emplace_back(twoDigits(n), say(n));
        if (width != Width::padded && n < 10) pairs.emplace_back(std::to_string(n), say(n));
    }
    return pairs;
}

Fst monthNumber(Width width) {
    return field("month", rewrites(numbersIn(1, 12, width, [](int m) { return std::string(kMonths[m - 1]); })));
}

// Days from `first` to 31.
Fst day(Width width, int first = 1) {
    return field("day", rewrites(numbersIn(first, 31, width, [](int d) { return ordinalOf(spell(d)); })));
}

Fst year() { return field("year", yearWords()); }

// A year of two digits: "24" -> "twenty four", "05" -> "oh five" ("00" is no year).
Fst shortYear() {
    Pairs pairs;
    for (int n = 1; n <= 99; ++n) pairs.emplace_back(twoDigits(n), n < 10 ? "oh " + spell(n) : spell(n));
    return rewrites(pairs);
}

Fst blank() { return plus(del(" ")); }

} // namespace

Fst yearWords() {
    // The first two digits, then the last two: "nineteen" "eighty five", "nineteen" "oh five",
    // "nineteen" "hundred"; a year in the first ten of its thousand is said as a number ("two
    // thousand five", "one thousand", "three thousand one").
    Pairs high, low, lowTens, firstTen, thousands;
    for (int n = 10; n <= 99; ++n)
        if (n % 10 != 0) high.emplace_back(std::to_string(n), spell(n));
    for (int n = 0; n <= 99; ++n) {
        const std::string said = n == 0 ? " hundred" : n < 10 ? " oh " + spell(n) : " " + spell(n);
        low.emplace_back(twoDigits(n), said);
        if (n >= 10) lowTens.emplace_back(twoDigits(n), said);
    }
    for (int n = 0; n <= 9; ++n) firstTen.emplace_back(twoDigits(n), n == 0 ? "" : " " + spell(n));
    Pairs tens;
    for (int t = 1; t <= 9; ++t) {
        tens.emplace_back(std::to_string(t) + "0", spell(t * 10));
        thousands.emplace_back(std::to_string(t) + "0", spell(t) + " thousand");
    }
    return compact(alt({seq({rewrites(high), rewrites(low)}), seq({rewrites(tens), rewrites(lowTens)}),
                        seq({rewrites(thousands), rewrites(firstTen)})}));
}

Fst yearToken() {
    const Fst digit = anyOf(kDigits);
    // 1010 to 2099: below that a number is said as one ("one thousand five").
    Fst years = restrictInput(alt({seq({accept("1"), anyOf("123456789"), repeat(digit, 2, 2)}),
                                   seq({accept("10"), anyOf("123456789"), digit}), seq({accept("20"), repeat(digit, 2, 2)})}),
                              yearWords());
    // A decade is a number ending in zero followed by "s": four digits read as a year (or as a
    // number below one thousand), two as a number, the last word made plural.
    Pairs decades;
    for (int n = 1; n <= 9; ++n) decades.emplace_back(std::to_string(n * 10) + "s", pluralOf(spell(n * 10)));
    for (int n = 10; n <= 9990; n += 10) {
        std::string written = std::to_string(n);
        written.insert(0, 4 - written.size(), '0');
        // "1000s" are thousands of something far more often than a decade.
        decades.emplace_back(written + "s", n == 1000 ? "thousands" : pluralOf(yearText(n)));
    }
    Fst decade = seq({opt(del("'")), compact(rewrites(decades))});
    return token(block("date", field("year", alt({std::move(years), std::move(decade)}))));
}

Fst dateToken() {
    Fst monthFirst = seq({monthName(), blank(), day(Width::unpadded), opt(seq({opt(del(",")), blank(), year()}))});
    Fst dayFirst = seq({day(Width::unpadded), blank(), monthName(), opt(seq({blank(), year()}))});
    Fst iso = seq({year(), del("-"), monthNumber(Width::padded), del("-"), day(Width::padded)});
    // "12/31/2025", "3/15/24", "03-15-2024": month, day, year, as written in the United States;
    // day first only where the day cannot be a month ("31/12/2025"). Slashes take a year of two
    // digits too ("'24", said "twenty four", "05" "oh five"); hyphens only one of four.
    Fst slashYear = alt({year(), field("year", shortYear())});
    std::vector<Fst> numeric;
    for (const char* sep : {"/", "-"}) {
        Fst y = std::string(sep) == "/" ? slashYear : year();
        numeric.push_back(seq({monthNumber(Width::either), del(sep), day(Width::either), del(sep), y}));
        numeric.push_back(seq({day(Width::either, 13), del(sep), monthNumber(Width::either), del(sep), y}));
    }
    return token(block("date", alt({std::move(monthFirst), std::move(dayFirst), std::move(iso), alt(std::move(numeric))})));
}

} // namespace textnorm::tool::en
