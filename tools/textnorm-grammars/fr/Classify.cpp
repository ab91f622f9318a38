// The French sentence: every class reading between words and marks.
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {

Fst classify() {
    return sentence(alt({cardinalToken(), ordinalToken(), decimalToken(), fractionToken(), dateToken(), countedToken(), percentToken(),
                         fractionBeforeNounToken()}),
                    Fst());
}

} // namespace textnorm::tool::fr
