// "14:30" vierzehn Uhr dreißig, "14:30 Uhr", "14.30 Uhr", "14:00" vierzehn Uhr, "14:30:15" with
// seconds, and the twelve-hour clock ("2:30 p. m.") said on the 24-hour clock.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {
namespace {

std::string hourWords(int h) { return h == 0 ? "null" : spell(h, "ein"); }

// Written hours `from`..`to` (also with a leading zero below ten) said as `shift` hours later.
Pairs hourPairs(int from, int to, int shift) {
    Pairs pairs;
    for (int h = from; h <= to; ++h) {
        pairs.emplace_back(std::to_string(h), hourWords((h + shift) % 24));
        if (h < 10) pairs.emplace_back(padded(h, 2), hourWords((h + shift) % 24));
    }
    return pairs;
}

Fst minutesAndSeconds(const std::string& separator) {
    Fst minutes = alt({del("00"), field("minutes", table(numberPairs(
                                                       1, 59, [](int m) { return spell(m, "eins"); }, 2)))});
    Fst seconds =
        field("seconds", table(numberPairs(
                             1, 59, [](int s) { return s == 1 ? std::string("eine Sekunde") : spell(s, "eins") + " Sekunden"; }, 2)));
    return seq({del(separator), std::move(minutes), opt(seq({del(separator), alt({del("00"), std::move(seconds)})}))});
}

Fst uhr() { return seq({optGap(), del("Uhr")}); }

} // namespace

Fst timeToken() {
    Fst clock = seq({field("hours", table(hourPairs(0, 23, 0))), minutesAndSeconds(":"), opt(uhr())});
    Fst dotted = seq({field("hours", table(hourPairs(0, 23, 0))), minutesAndSeconds("."), uhr()});
    Fst am = alt({del("a. m."), del("a.m."), del("am"), del("AM"), del("A.M.")});
    Fst pm = alt({del("p. m."), del("p.m."), del("pm"), del("PM"), del("P.M.")});
    Pairs morning = hourPairs(1, 11, 0), afternoon = hourPairs(1, 11, 12);
    morning.emplace_back("12", hourWords(0));
    afternoon.emplace_back("12", hourWords(12));
    Fst twelve = alt({seq({field("hours", table(morning)), minutesAndSeconds(":"), optGap(), std::move(am)}),
                      seq({field("hours", table(afternoon)), minutesAndSeconds(":"), optGap(), std::move(pm)})});
    return token(block("time", seq({alt({std::move(clock), std::move(dotted), std::move(twelve)}), preserveOrder()})));
}

} // namespace textnorm::tool::de
