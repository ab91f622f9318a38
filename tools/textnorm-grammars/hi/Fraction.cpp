// "3/4" -> तीन बटा चार.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {

// Both sides stay digits here, up to 13 each; spellNumber words them later.
Fst fractionToken() {
    return token(block("fraction", seq({field("numerator", numberDigits(13)), del("/"), field("denominator", numberDigits(13))})));
}

} // namespace textnorm::tool::hi
