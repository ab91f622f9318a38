// "20 h 30" vingt heures trente, "20h30", "8 h" huit heures, "0 h 15" zéro heure quinze, "21 h"
// vingt et une heures, "1 h 30 min" une heure trente minutes; a number of hours beyond a day's
// ("48 h") or with a decimal comma ("1,5 h" un virgule cinq heure) is said the same way; "15:45"
// quinze heures quarante cinq. Hours and minutes are feminine ("une heure une").
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {
namespace {

std::string hoursSaid(int h) { return h == 0 ? "zéro heure" : h == 1 ? "une heure" : below100(h, "une", true) + " heures"; }

Fst hourMark() { return alt({del("h"), del("H")}); }

} // namespace

Fst timeToken() {
    Pairs hours, minutes, counted;
    for (int h = 0; h <= 24; ++h) {
        hours.emplace_back(std::to_string(h), hoursSaid(h));
        if (h < 10) hours.emplace_back(padded(h, 2), hoursSaid(h));
    }
    for (int m = 1; m <= 59; ++m) {
        minutes.emplace_back(padded(m, 2), below100(m, "une", true));
        counted.emplace_back(padded(m, 2), below100(m, "une", true) + (m == 1 ? " minute" : " minutes"));
    }
    // "20 h 00" is said as a full hour.
    Fst said = alt({field("minutes", table(minutes)), field("minutes", seq({table(counted), optGap(), del("min")})), del("00")});
    Fst clock = token(block(
        "time", seq({field("hours", table(hours)), optGap(), hourMark(), opt(seq({optGap(), std::move(said)})), preserveOrder()})));
    // "15:45", "09:05:07": the clock as ICU and every device write it, said as "15 h 45"; with
    // seconds the minutes are counted ("quinze heures quarante cinq minutes trente secondes"),
    // and ":00" seconds are unsaid.
    Pairs secondsCounted;
    for (int s = 1; s <= 59; ++s)
        secondsCounted.emplace_back(padded(s, 2), below100(s, "une", true) + (s == 1 ? " seconde" : " secondes"));
    Fst seconds = seq({del(":"), field("seconds", table(secondsCounted))});
    Fst colonMinutes = alt({seq({alt({field("minutes", table(minutes)), del("00")}), opt(del(":00"))}),
                            seq({alt({field("minutes", table(counted)), del("00")}), std::move(seconds)})});
    Fst colon = token(block("time", seq({field("hours", table(hours)), del(":"), std::move(colonMinutes), preserveOrder()})));
    // The number keeps its class and the unit is said as a plain word, as French has no measure
    // class; one and below take the singular.
    auto unit = [](const char* word) { return seq({optGap(), hourMark(), plainWordToken(ins(word))}); };
    Fst singular = seq({opt(alt({accept("-"), accept("\xE2\x88\x92")})), alt({accept("0"), accept("1")})});
    Fst oneOrLess = alt({singular, seq({singular, accept(","), plus(digit())})});
    Fst count = token(block("cardinal", field("integer", feminineCardinalWords())));
    Fst hoursCounted = alt({seq({restrictInput(oneOrLess, alt({count, decimalToken()})), unit("heure")}),
                            seq({restrictInput(minus(plus(anyByte()), oneOrLess), alt({count, decimalToken()})), unit("heures")})});
    return alt({std::move(clock), std::move(colon), std::move(hoursCounted)});
}

} // namespace textnorm::tool::fr
