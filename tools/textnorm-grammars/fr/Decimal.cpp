// "3,14" trois virgule quatorze: one or two digits after the comma without a leading zero are
// read as a number, others one by one ("3,05" trois virgule zéro cinq).
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {

Fst decimalToken() {
    Fst asNumber = table(numberPairs(1, 99, [](int n) { return below100(n, "un", true); }));
    Fst oneByOne =
        restrictInput(alt({seq({accept("0"), star(digit())}), seq({digit(), digit(), plus(digit())})}), digitsOneByOne(digitNames()));
    return token(block("decimal", seq({opt(negativeSign()), field("integer_part", cardinalWords()), del(","),
                                       field("fractional_part", alt({std::move(asNumber), std::move(oneByOne)}))})));
}

} // namespace textnorm::tool::fr
