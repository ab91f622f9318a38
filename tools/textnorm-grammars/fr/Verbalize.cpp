// Says the French tokens: "moins", "virgule", and the values in the order written.
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {

Fst verbalize() {
    return verbalizer({cardinalSaid("moins"), ordinalSaid(), decimalSaid("moins", "virgule"), fractionSaid("moins"), dateSaid()});
}

} // namespace textnorm::tool::fr
