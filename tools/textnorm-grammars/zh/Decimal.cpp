// "3.14" and "-0.5": the whole part as a cardinal, 点, the fractional digits one by one with
// trailing zeros unsaid ("12.50" -> 十二点五, "1.0" -> 一).
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {

Fst fractionalDigits() {
    Fst said = field("fractional_part", seq({star(digit()), restrictInput(anyOf("123456789"), digit()), star(del("0"))}));
    return seq({del("."), alt({std::move(said), plus(del("0"))})});
}

Fst decimalBlock() {
    return block("decimal", seq({opt(negativeField()), field("integer_part", cardinalWords()), fractionalDigits()}));
}

Fst decimalToken() { return token(decimalBlock()); }

} // namespace textnorm::tool::zh
