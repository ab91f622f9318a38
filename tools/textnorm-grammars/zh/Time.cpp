// "10:30" -> 十点三十分, "10:05" -> 十点五分, "12:00" -> 十二点, "10:30:15" -> 十点三十分十五秒,
// "10点5分" -> 十点五分: hours 0 to 24 (two o'clock is 两点), minutes and seconds as cardinals (a
// full hour says no minutes). Two times joined by "-" or "~" are a span: "9:00-17:30" ->
// 九点到十七点三十分.
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {
namespace {

// "00".."59", or also "0".."59" unpadded.
Fst sixty(bool unpadded) {
    Pairs pairs;
    for (int n = 0; n < 60; ++n) {
        pairs.emplace_back(std::string(1, char('0' + n / 10)) + char('0' + n % 10), spell(n));
        if (unpadded && n < 10) pairs.emplace_back(std::to_string(n), spell(n));
    }
    return rewrites(pairs);
}

Fst hours() {
    return field("hours", smallNumbers(0, 24, true, [](int n) { return n == 2 ? std::string("两") : spell(n); }));
}

Fst clock() {
    Fst minutes = field("minutes", sixty(false));
    Fst seconds = seq({del(":"), field("seconds", sixty(false))});
    Fst colon = seq({hours(), del(":"), alt({seq({minutes, opt(seconds)}), seq({del("00"), opt(del(":00"))})})});
    Fst written =
        seq({hours(), del("点"), field("minutes", sixty(true)), del("分"), opt(seq({field("seconds", sixty(true)), del("秒")}))});
    return token(block("time", alt({std::move(colon), std::move(written)})));
}

} // namespace

Fst timeToken() {
    Fst span = seq({clock(), rangeMark(), token(field("name", ins("到"))), clock()});
    return alt({clock(), std::move(span)});
}

} // namespace textnorm::tool::zh
