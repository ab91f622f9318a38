// "3.14" and "-0.5": the whole part as a cardinal, 点, the fractional digits one by one with
// trailing zeros unsaid ("12.50" -> 十二点五, "1.0" -> 一), and a scale after them ("1.5亿").
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {

Fst fractionalField() {
    return seq({del("."), field("fractional_part", seq({star(digit()), restrictInput(anyOf("123456789"), digit()), star(del("0"))}))});
}

Fst fractionalDigits() { return alt({fractionalField(), seq({del("."), plus(del("0"))})}); }

Fst decimalBlock(const std::string& minus) {
    return block("decimal", seq({opt(field("negative", cross("-", minus))), field("integer_part", cardinalWords()), fractionalDigits(),
                                 opt(scaleField())}));
}

Fst decimalToken() { return token(decimalBlock("负")); }

} // namespace textnorm::tool::zh
