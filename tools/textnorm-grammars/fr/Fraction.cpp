// "1/2" un demi, "3/4" trois quarts, "2/3" deux tiers, "5/8" cinq huitièmes.
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {
namespace {

Fst denominator(bool plural) {
    Pairs pairs{{"2", plural ? "demis" : "demi"}, {"3", "tiers"}, {"4", plural ? "quarts" : "quart"}};
    for (int n = 5; n <= 100; ++n) {
        const std::string said = ordinalOf(n == 100 ? "cent" : below100(n, "un", true));
        pairs.emplace_back(std::to_string(n), plural ? said + "s" : said);
    }
    pairs.emplace_back("1000", plural ? "millièmes" : "millième");
    return field("denominator", table(pairs));
}

} // namespace

Fst fractionToken() {
    Fst one = seq({field("numerator", cross("1", "un")), del("/"), denominator(false)});
    Fst many = seq({field("numerator", restrictInput(notOne(), cardinalWords())), del("/"), denominator(true)});
    return token(block("fraction", seq({opt(negativeSign()), alt({std::move(one), std::move(many)})})));
}

} // namespace textnorm::tool::fr
