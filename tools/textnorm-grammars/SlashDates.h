#pragma once

// Days and months written with "/" and no year ("15/4", "12/25"), shared by the languages whose
// grammars read fractions written the same way, and by their tests: free of OpenFST
// (SlashDateFields.h turns them into fields).
#include <string>
#include <vector>

namespace textnorm::tool {

struct SlashDate {
    std::string day, month; // as written, "5" or "05"
    int dayNumber, monthNumber;
    bool dayFirst;
    std::string written() const { return dayFirst ? day + "/" + month : month + "/" + day; }
    std::string first() const { return dayFirst ? day : month; }
    std::string second() const { return dayFirst ? month : day; }
};

// Every day of every month (29 in February), each number with or without a leading zero, in
// the order the language writes them: day first (es, fr, hi) or month first (ja, zh).
inline std::vector<SlashDate> slashDates(bool dayFirst) {
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::vector<SlashDate> dates;
    auto forms = [](int n) {
        std::vector<std::string> written{std::to_string(n)};
        if (n < 10) written.push_back("0" + std::to_string(n));
        return written;
    };
    for (int m = 1; m <= 12; ++m)
        for (int d = 1; d <= kDays[m - 1]; ++d)
            for (const auto& month : forms(m))
                for (const auto& day : forms(d)) dates.push_back({day, month, d, m, dayFirst});
    return dates;
}

// The slash dates that are no fraction anyone writes, read as dates wherever they stand. A
// written fraction has a numerator of one digit and no leading zero, over a number above one
// ("1/2", "3/4", "5/8", "7/16", "1/12"): a first number of two digits ("15/4", "25/12", "12/25",
// "10/3"), a leading zero on either side ("05/04", "5/04") or a second number of one ("9/1")
// makes a date. The others ("7/4", "1/5") are dates only where the words around them say so.
inline bool unlikeAFraction(const SlashDate& date) {
    return date.first().size() == 2 || date.second().front() == '0' || date.second() == "1";
}

// The slash dates of `slashDates`, or only those `unlikeAFraction`.
inline std::vector<SlashDate> slashDates(bool dayFirst, bool unlikeFractionsOnly) {
    std::vector<SlashDate> picked;
    for (const auto& date : slashDates(dayFirst))
        if (!unlikeFractionsOnly || unlikeAFraction(date)) picked.push_back(date);
    return picked;
}

} // namespace textnorm::tool
