// "9:05", "21:30", "9:05 am", "9:05 PM": minutes under ten read "oh five"; a full hour reads
// "o'clock" on the 24-hour clock and only the hour before "am" or "pm".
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

Fst minutes(bool said) {
    Pairs pairs;
    for (int m = 1; m < 60; ++m) pairs.emplace_back(twoDigits(m), m < 10 ? "oh " + spell(m) : spell(m));
    Fst some = field("minutes", rewrites(pairs));
    if (!said) return alt({std::move(some), del("00")});
    return alt({std::move(some), seq({del("00"), field("minutes", ins("o'clock"))})});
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
