// "3,14" drei Komma eins vier: the whole part as a number, the digits after the comma one by one.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {

Fst decimalBlock() {
    return block("decimal",
                 seq({opt(negativeSign()), field("integer_part", cardinalWords()), del(","), field("fractional_part", digitWords())}));
}

Fst decimalToken() { return token(decimalBlock()); }

} // namespace textnorm::tool::de
