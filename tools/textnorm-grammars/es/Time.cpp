// "14:30" catorce y treinta, "14:00" catorce en punto, "14:30 h", "14:30:15" with seconds, and
// "2:30 p. m." dos y treinta de la tarde.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {
namespace {

// Hours agree with "hora", so 1 is said "una"; zero is answered here and never reaches below100.
std::string hourWords(int h) { return h == 0 ? "cero" : below100(h, "una"); }

Pairs hourPairs(int from, int to) {
    Pairs pairs;
    for (int h = from; h <= to; ++h) {
        pairs.emplace_back(std::to_string(h), hourWords(h));
        // Below ten, "9" and "09" both read as the same hour; from ten on the padded form would
        // only repeat the pair.
        if (h < 10) pairs.emplace_back(padded(h, 2), hourWords(h));
    }
    return pairs;
}

Fst minutesAndSeconds() {
    Fst minutes = alt({mapping("00", "en punto"), table(numberPairs(
                                                      1, 59, [](int m) { return "y " + below100(m, "uno"); }, 2))});
    Fst seconds =
        field("seconds",
              table(numberPairs(
                  1, 59, [](int s) { return s == 1 ? std::string("y un segundo") : "y " + below100(s, "un") + " segundos"; }, 2)));
    // Seconds of "00" are deleted without a field, so "14:30:00" is said just like "14:30".
    return seq({del(":"), field("minutes", std::move(minutes)), opt(seq({del(":"), alt({del("00"), std::move(seconds)})}))});
}

// The part of the day a twelve-hour time falls in.
Fst suffixed(const std::string& written, int from, int to, const std::string& said) {
    Pairs hours;
    for (int h = from; h <= to; ++h) {
        hours.emplace_back(std::to_string(h), hourWords(h));
        if (h < 10) hours.emplace_back(padded(h, 2), hourWords(h));
    }
    // The written marker is dropped and `said` becomes the last field: "2:30 pm" gives "dos", "y
    // treinta", "de la tarde".
    return seq({field("hours", table(hours)), minutesAndSeconds(), optGap(), del(written), field("suffix", ins(said))});
}

} // namespace

Fst timeToken() {
    Fst clock = seq({field("hours", table(hourPairs(0, 23))), minutesAndSeconds(), opt(seq({optGap(), del("h")}))});
    std::vector<Fst> twelve;
    for (const char* am : {"a. m.", "a.m.", "am", "AM"}) {
        twelve.push_back(suffixed(am, 1, 11, "de la mañana"));
        // Twelve breaks the order of the hours: "12:15 am" is "de la noche", while "11:15 am" is
        // "de la mañana".
        twelve.push_back(suffixed(am, 12, 12, "de la noche"));
    }
    for (const char* pm : {"p. m.", "p.m.", "pm", "PM"}) {
        twelve.push_back(suffixed(pm, 12, 12, "del mediodía"));
        twelve.push_back(suffixed(pm, 1, 7, "de la tarde"));
        twelve.push_back(suffixed(pm, 8, 11, "de la noche"));
    }
    // Fields leave in the order the verbalizer copies them: hours, minutes, optional seconds,
    // optional suffix, then the order mark.
    return token(block("time", seq({alt({std::move(clock), compact(alt(std::move(twelve)))}), preserveOrder()})));
}

} // namespace textnorm::tool::es
