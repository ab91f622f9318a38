// "3.14" and "-0.5": the whole part as a cardinal, the fractional digits one by one.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {

Fst decimalBlock() {
    Fst digits = seq({digitWords(), star(seq({ins(" "), digitWords()}))});
    return block("decimal", seq({opt(negativeField()), field("integer_part", cardinalWords()), del("."),
                                 field("fractional_part", std::move(digits))}));
}

Fst decimalToken() { return token(decimalBlock()); }

} // namespace textnorm::tool::en
