// The French sentence: every class reading between words and marks.
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {

Fst classify() {
    // A telephone number is preferred to the same digits as numbers.
    return sentence(withGluedMarks(alt({cardinalToken(), ordinalToken(), decimalToken(), fractionToken(), dateToken(), countedToken(),
                                        percentToken(), fractionBeforeNounToken(), slashDateToken(), timeToken(),
                                        weighted(telephoneToken(), -0.01f)})),
                    Fst());
}

} // namespace textnorm::tool::fr
