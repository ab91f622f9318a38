// "3/4" -> तीन बटा चार.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {

Fst fractionToken() {
    return token(block("fraction", seq({field("numerator", cardinalPlain()), del("/"), field("denominator", cardinalPlain())})));
}

} // namespace textnorm::tool::hi
