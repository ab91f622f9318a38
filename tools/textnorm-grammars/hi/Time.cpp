// "10:30" -> दस बजकर तीस मिनट, "10:00" -> दस बजे, "10:30:15" -> दस बजकर तीस मिनट पन्द्रह सेकंड. A
// बजे written after the time is the one the reading says: "4:00 बजे" -> चार बजे, "4:10 बजे" -> चार
// बजकर दस मिनट, and a quarter past, half past and a quarter to an hour from one to twelve are said
// as the hour with सवा, साढ़े (डेढ़ and ढाई for half past one and two) and पौने: "6:30 बजे" -> साढ़े छह बजे.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {

Fst timeToken() {
    Pairs pairs;
    for (int n = 1; n < 60; ++n) pairs.emplace_back(std::string(1, char('0' + n / 10)) + char('0' + n % 10), kNumbers[n]);
    Fst hours = field("hours", number(0, 24, true));
    Fst seconds = seq({del(":"), field("seconds", rewrites(pairs))});
    Fst withMinutes = seq({hours, del(":"), field("minutes", rewrites(pairs)), opt(alt({del(":00"), seconds}))});
    Fst fullHour = seq({hours, del(":00"), opt(del(":00"))});
    const Fst bajeWritten = seq({star(del(" ")), del("बजे")});
    Pairs quarters;
    for (int h = 1; h <= 12; ++h)
        for (const std::string& written : {std::to_string(h), (h < 10 ? "0" : "") + std::to_string(h)}) {
            quarters.emplace_back(written + ":15", std::string("सवा ") + kNumbers[h]);
            quarters.emplace_back(written + ":30", h == 1 ? "डेढ़" : h == 2 ? "ढाई" : std::string("साढ़े ") + kNumbers[h]);
            quarters.emplace_back(written + ":45", std::string("पौने ") + kNumbers[h % 12 + 1]);
        }
    // Preferred to the minutes of the same time.
    Fst quarter = weighted(seq({field("hours", rewrites(quarters)), bajeWritten}), -0.1f);
    return token(
        block("time", seq({alt({seq({alt({std::move(withMinutes), std::move(fullHour)}), opt(bajeWritten)}), std::move(quarter)}),
                           en::preserveOrder()})));
}

} // namespace textnorm::tool::hi
