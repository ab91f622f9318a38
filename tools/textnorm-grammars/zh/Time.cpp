// "10:30" -> 十点三十分, "10:05" -> 十点五分, "10:30:15" -> 十点三十分十五秒: hours 0 to 24, minutes
// and seconds as cardinals (00 reads 零).
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {
namespace {

Fst sixty() {
    Pairs pairs;
    for (int n = 0; n < 60; ++n) pairs.emplace_back(std::string(1, char('0' + n / 10)) + char('0' + n % 10), spell(n));
    return rewrites(pairs);
}

} // namespace

Fst timeToken() {
    Fst clock = seq(
        {field("hours", number(0, 24, true)), del(":"), field("minutes", sixty()), opt(seq({del(":"), field("seconds", sixty())}))});
    return token(block("time", std::move(clock)));
}

} // namespace textnorm::tool::zh
