// "10:30" -> दस बजकर तीस मिनट, "10:00" -> दस बजे, "10:30:15" -> दस बजकर तीस मिनट पन्द्रह सेकंड. A
// बजे written after the time is the one the reading says: "4:00 बजे" -> चार बजे, "4:30 बजे" -> चार
// बजकर तीस मिनट.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {

Fst timeToken() {
    Pairs pairs;
    for (int n = 1; n < 60; ++n) pairs.emplace_back(std::string(1, char('0' + n / 10)) + char('0' + n % 10), kNumbers[n]);
    Fst hours = field("hours", number(0, 24, true));
    Fst seconds = seq({del(":"), field("seconds", rewrites(pairs))});
    Fst withMinutes = seq({hours, del(":"), field("minutes", rewrites(pairs)), opt(alt({del(":00"), seconds}))});
    Fst fullHour = seq({hours, del(":00"), opt(del(":00"))});
    Fst bajeWritten = opt(seq({star(del(" ")), del("बजे")}));
    return token(
        block("time", seq({alt({std::move(withMinutes), std::move(fullHour)}), std::move(bajeWritten), en::preserveOrder()})));
}

} // namespace textnorm::tool::hi
