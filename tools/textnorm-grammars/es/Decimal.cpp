// "3,14" tres coma catorce: one or two digits after the comma without a leading zero are read
// as a number, others one by one ("3,05" tres coma cero cinco).
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {

Fst decimalBlock() {
    Fst asNumber = table(numberPairs(1, 99, [](int n) { return below100(n, "uno"); }));
    Fst oneByOne =
        restrictInput(alt({seq({accept("0"), star(digit())}), seq({digit(), digit(), plus(digit())})}), digitsOneByOne(digitNames()));
    return block("decimal", seq({opt(negativeSign()), field("integer_part", cardinalWords()), del(","),
                                 field("fractional_part", alt({std::move(asNumber), std::move(oneByOne)}))}));
}

Fst decimalToken() { return token(decimalBlock()); }

} // namespace textnorm::tool::es
