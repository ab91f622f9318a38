// "9:05", "21:30", "9:05 am", "9:05 PM", and either clock with seconds ("10:30:15"): minutes
// under ten read "oh five"; a full hour reads "o'clock" on the 24-hour clock and only the hour
// before "am" or "pm"; seconds follow the minutes as "fifteen seconds", and zero seconds are
// left unsaid. A full hour with seconds keeps its "o'clock" on either clock.
#include "tools/textnorm-grammars/en/Rules.h"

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

Fst minutes(bool saidFullHour) {
    Pairs pairs;
    for (int m = 1; m < 60; ++m) pairs.emplace_back(twoDigits(m), m < 10 ? "oh " + spell(m) : spell(m));
    Fst some = seq({field("minutes", rewrites(pairs)), opt(alt({seconds(), del(":00")}))});
    Fst fullHour = seq({del("00"), opt(del(":00"))});
    if (saidFullHour) fullHour = seq({std::move(fullHour), oclock()});
    Fst fullHourAndSeconds = seq({del("00"), oclock(), seconds()});
    return alt({std::move(some), std::move(fullHour), std::move(fullHourAndSeconds)});
}

} // namespace

Fst timeToken() {
    Fst suffix = field("suffix", alt({cross("am", "a m"), cross("AM", "a m"), cross("a.m.", "a m"), cross("A.M.", "a m"),
                                      cross("pm", "p m"), cross("PM", "p m"), cross("p.m.", "p m"), cross("P.M.", "p m")}));
    Fst twelve = seq({hours(12), del(":"), minutes(false), star(del(" ")), std::move(suffix)});
    Fst clock = seq({hours(23), del(":"), minutes(true)});
    return token(block("time", seq({alt({std::move(twelve), std::move(clock)}), preserveOrder()})));
}

} // namespace textnorm::tool::en
