// "9:05", "21:30", "9:05 am", "9:05 PM", "9:05p.m.", and either clock with seconds ("10:30:15"):
// minutes under ten read "oh five"; a full hour reads "o'clock" ("7:00 pm" -> "seven o'clock
// p m", as the fallback rules say it), but "hundred" on the 24-hour clock, where no one says
// "sixteen o'clock" ("16:00" -> "sixteen hundred", "00:00" -> "zero hundred"); seconds follow the minutes as "fifteen seconds", and
// zero seconds are left unsaid. "am" and "pm" take any letter case, with or without points, after any white space or none.
#include "tools/textnorm-grammars/en/Rules.h"

#include <cctype>

namespace textnorm::tool::en {
namespace {

Fst hours(int first, int last) {
    Pairs pairs;
    for (int h = first; h <= last; ++h) {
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

// `fullHour` is what a full hour says in place of the minutes.
Fst minutes(const std::string& fullHour) {
    Pairs pairs;
    for (int m = 1; m < 60; ++m) pairs.emplace_back(twoDigits(m), m < 10 ? "oh " + spell(m) : spell(m));
    Fst some = seq({field("minutes", rewrites(pairs)), opt(alt({seconds(), del(":00")}))});
    Fst said = field("minutes", ins(fullHour));
    return alt({std::move(some), seq({del("00"), opt(del(":00")), said}), seq({del("00"), said, seconds()})});
}

// "am", "a.m", "A.M", "pM", ...: the letter, then "m" with a point before it, or "m" alone, in
// either case. A point after the "m" is left to the sentence, whose point it also is at its end
// ("struck at 4:02 a.m." struck at four oh two a m.); the post-processing grammar drops it
// before another mark.
Fst meridiem() {
    Pairs pairs;
    for (char letter : {'a', 'A', 'p', 'P'}) {
        const std::string said = std::string(1, char(std::tolower(letter))) + " m";
        for (char m : {'m', 'M'})
            for (const std::string& written : {std::string{letter, m}, std::string{letter, '.', m}}) pairs.emplace_back(written, said);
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
    Fst twelve = seq({hours(0, 12), del(":"), minutes("o'clock"), star(whiteSpace()), meridiem()});
    // A whole hour with "am" or "pm" says the hour alone, as "9:05 pm" says its minutes: "6 pm",
    // "7 PM", "7pm" seven p m.
    Fst hour = seq({hours(1, 12), star(whiteSpace()), meridiem()});
    Fst clock = alt(
        {seq({hours(1, 12), del(":"), minutes("o'clock")}), seq({alt({hours(0, 0), hours(13, 23)}), del(":"), minutes("hundred")})});
    return token(block("time", seq({alt({std::move(twelve), std::move(hour), std::move(clock)}), preserveOrder()})));
}

// A time taken, hours, minutes and seconds ("marathon in 3:12:45"): three hours twelve minutes
// forty five seconds; a part that is zero is left unsaid.
Fst durationToken() {
    auto part = [](const std::string& name, int last, bool padded, const std::string& unit) {
        Pairs pairs;
        for (int n = 1; n <= last; ++n) {
            const std::string said = spell(n) + " " + unit + (n == 1 ? "" : "s");
            pairs.emplace_back(twoDigits(n), said);
            if (!padded && n < 10) pairs.emplace_back(std::to_string(n), said);
        }
        return alt({field(name, rewrites(pairs)), del(padded ? "00" : "0")});
    };
    Fst written = seq({part("hours", 99, false, "hour"), del(":"), part("minutes", 59, true, "minute"), del(":"),
                       part("seconds", 59, true, "second")});
    // "0:00:00" says nothing at all: no reading.
    Fst some = restrictInput(seq({star(anyOf("0123456789:")), anyOf("123456789"), star(anyOf("0123456789:"))}), written);
    return token(block("time", seq({std::move(some), preserveOrder()})));
}

} // namespace textnorm::tool::en
