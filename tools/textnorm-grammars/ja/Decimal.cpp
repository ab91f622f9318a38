// "3.14" -> 三点一四: the whole part as a cardinal, 点, every fractional digit as written.
#include "tools/textnorm-grammars/ja/Rules.h"

namespace textnorm::tool::ja {

Fst decimalToken() {
    return token(block("decimal", seq({opt(field("negative", cross("-", "マイナス"))), field("integer_part", cardinalWords()),
                                       del("."), field("fractional_part", plus(digit()))})));
}

} // namespace textnorm::tool::ja
