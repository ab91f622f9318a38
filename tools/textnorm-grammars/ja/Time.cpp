// "10:30" -> 十時三十分, "10:00" -> 十時, "10:30:15" -> 十時三十分十五秒, "10時30分" and "3時" as
// written, and 午前 or 午後 before either ("午後3時" -> 午後三時).
#include "tools/textnorm-grammars/ja/Rules.h"

namespace textnorm::tool::ja {
namespace {

// Zero is left out, so callers handle "00" themselves. Five is "05" when padded and "5" when not;
// 10 to 59 are in both sets.
Fst sixty(bool padded) {
    Pairs pairs;
    for (int n = 1; n < 60; ++n) {
        if (padded || n >= 10) pairs.emplace_back(std::string(1, char('0' + n / 10)) + char('0' + n % 10), spell(n));
        if (!padded && n < 10) pairs.emplace_back(std::to_string(n), spell(n));
    }
    return rewrites(pairs);
}

} // namespace

Fst timeToken() {
    Fst hours = field("hours", number(0, 24, true));
    // "00" is dropped without writing a field, so "10:00:15" carries only hours and seconds; the
    // verbalizer takes minutes and seconds as optional.
    Fst colon = seq({hours, del(":"), alt({del("00"), field("minutes", sixty(true))}),
                     opt(seq({del(":"), alt({del("00"), field("seconds", sixty(true))})}))});
    Fst written = seq({hours, del("時"),
                       opt(seq({field("minutes", alt({sixty(false), sixty(true)})), del("分"),
                                opt(seq({field("seconds", alt({sixty(false), sixty(true)})), del("秒")}))}))});
    // 午前 and 午後 travel in the suffix field, which the verbalizer says before the hours.
    Fst meridiem = field("suffix", rewrites({{"午前", "午前"}, {"午後", "午後"}}));
    return token(block("time", seq({opt(std::move(meridiem)), alt({std::move(colon), std::move(written)})})));
}

} // namespace textnorm::tool::ja
