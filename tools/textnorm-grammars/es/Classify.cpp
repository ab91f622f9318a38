// The Spanish sentence: every class reading between words and marks.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {

Fst classify() {
    // A telephone number is preferred to the same digits as a number.
    Fst reading = alt({cardinalToken(), ordinalToken(), decimalToken(), fractionToken(), moneyToken(), measureToken(), timeToken(),
                       dateToken(), weighted(telephoneToken(), -0.01f), electronicToken()});
    return sentence(reading, Fst());
}

} // namespace textnorm::tool::es
