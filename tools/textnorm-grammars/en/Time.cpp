// "9:05", "21:30", "9:05 am", "9:05 PM", "9:05p.m.", and either clock with seconds ("10:30:15"):
// minutes under ten read "oh five"; a full hour reads "o'clock" ("7:00 pm" -> "seven o'clock
// p m", as the fallback rules say it); seconds follow the minutes as "fifteen seconds", and zero
// seconds are left unsaid. "am" and "pm" take any letter case, with or without points, after any
// white space or none.
#include "tools/textnorm-grammars/en/Rules.h"

#include <cctype>

namespace textnorm::tool::en {
namespace {

Fst hours(int last) {
    Pairs pairs;
    for (int h = 0; h <= last; ++h) {
        pairs.emplace_back(std::to_string(h), spell(h));
        if (h < 10) pairs.emplace_back(twoDigits(h), spell(h));
    }
    return field("hours", rewrites(pairs));
}

// ":15" -> seconds: "fifteen seconds".
Fst seconds() {
    Pairs pairs;
    for (int s = 1; s < 60; ++s) pairs.emplace_back(twoDigits(s), spell(s) + (s == 1 ? " second" : " seconds"));
    return seq({del(":"), field("seconds", rewrites(pairs))});
}

Fst oclock() { return field("minutes", ins("o'clock")); }

Fst minutes() {
    Pairs pairs;
    for (int m = 1; m < 60; ++m) pairs.emplace_back(twoDigits(m), m < 10 ? "oh " + spell(m) : spell(m));
    Fst some = seq({field("minutes", rewrites(pairs)), opt(alt({seconds(), del(":00")}))});
    Fst fullHour = seq({del("00"), opt(del(":00")), oclock()});
    Fst fullHourAndSeconds = seq({del("00"), oclock(), seconds()});
    return alt({std::move(some), std::move(fullHour), std::move(fullHourAndSeconds)});
}

// "am", "a.m", "A.M.", "pM", ...: the letter, then "m" with a point before it and maybe after it,
// or "m" alone, in either case.
Fst meridiem() {
    Pairs pairs;
    for (char letter : {'a', 'A', 'p', 'P'}) {
        const std::string said = std::string(1, char(std::tolower(letter))) + " m";
        for (char m : {'m', 'M'})
            for (const std::string& written : {std::string{letter, m}, std::string{letter, '.', m}, std::string{letter, '.', m, '.'}})
                pairs.emplace_back(written, said);
    }
    return field("suffix", rewrites(pairs));
}

// White space between the time and "am", dropped: the ASCII blanks and the Unicode space
// separators.
Fst whiteSpace() {
    std::vector<Fst> forms;
    for (const char* blank : {" ", "\t", "\n", "\f", "\r"}) forms.push_back(del(blank));
    for (const char* space : {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
                              "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"})
        forms.push_back(del(space));
    return alt(std::move(forms));
}

} // namespace

Fst timeToken() {
    Fst twelve = seq({hours(12), del(":"), minutes(), star(whiteSpace()), meridiem()});
    Fst clock = seq({hours(23), del(":"), minutes()});
    return token(block("time", seq({alt({std::move(twelve), std::move(clock)}), preserveOrder()})));
}

} // namespace textnorm::tool::en
