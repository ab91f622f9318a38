// "1/2" ein halb, "3/2" drei Halbe, "3/4" drei Viertel, "1/100" ein Hundertstel.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {
namespace {

// The noun of a denominator: the ordinal with "el" for its final "e", capitalised.
std::string part(int n) {
    std::string spelled = n == 100 ? "hundert" : n == 1000 ? "tausend" : spell(n, "eins");
    std::string noun = ordinalOf(spelled);
    noun.back() = 'l';
    noun.insert(noun.size() - 1, "e");
    noun[0] = char(noun[0] - 'a' + 'A');
    return noun;
}

Fst denominator(bool single) {
    Pairs pairs{{"2", single ? "halb" : "Halbe"}};
    for (int n = 3; n <= 100; ++n) pairs.emplace_back(std::to_string(n), part(n));
    pairs.emplace_back("1000", part(1000));
    return field("denominator", table(pairs));
}

} // namespace

Fst fractionToken() {
    Fst one = seq({field("numerator", cross("1", "ein")), del("/"), denominator(true)});
    Fst many = seq({field("numerator", restrictInput(notOne(), cardinalBefore(false))), del("/"), denominator(false)});
    return token(block("fraction", seq({opt(negativeSign()), alt({std::move(one), std::move(many)})})));
}

} // namespace textnorm::tool::de
