// "3/4" -> 四分之三: the fields come as written (numerator first); the verbalizer says the
// denominator first, which one of the driver's orderings offers.
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {

Fst fractionToken() {
    return token(block("fraction", seq({field("numerator", cardinalPlain()), del("/"), field("denominator", cardinalPlain())})));
}

} // namespace textnorm::tool::zh
