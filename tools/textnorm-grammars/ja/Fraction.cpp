// "3/4" -> 四分の三: the fields come as written (numerator first); the verbalizer says the
// denominator first, which one of the driver's orderings offers.
#include "tools/textnorm-grammars/ja/Rules.h"

namespace textnorm::tool::ja {

Fst fractionToken() {
    return token(block("fraction", seq({field("numerator", cardinalPlain()), del("/"), field("denominator", cardinalPlain())})));
}

} // namespace textnorm::tool::ja
