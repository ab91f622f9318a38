// "3.14" -> तीन दशमलव एक चार: the whole part as a cardinal, every fractional digit on its own.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {

Fst decimalBlock(const std::string& minus) {
    return block("decimal", seq({opt(negativeField(minus)), field("integer_part", numberDigits(13)), del("."),
                                 field("fractional_part", digitsSpaced())}));
}

Fst decimalToken() { return token(decimalBlock()); }

} // namespace textnorm::tool::hi
