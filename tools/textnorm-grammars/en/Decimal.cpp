// "3.14", "007.5" and "-0.5": the whole part as a cardinal (leading zeros read as its value, as
// the fallback rules read it), the fractional digits one by one.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {

Fst decimalBlock(bool negative) {
    Fst whole = negative ? seq({negativeField(), field("integer_part", cardinalWords())})
                         : field("integer_part", alt({cardinalZeros(), cardinalGrouped()}));
    return block("decimal", seq({std::move(whole), del("."), field("fractional_part", digitsSpoken())}));
}

Fst decimalToken(bool joinable) { return token(decimalBlock(!joinable)); }

} // namespace textnorm::tool::en
