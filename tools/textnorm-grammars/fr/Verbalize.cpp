// Says the French tokens: "moins", "virgule", and the values in the order written.
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {

Fst verbalize() {
    Fst time = saidBlock("time", seq({copied("hours"), opt(copied("minutes")), opt(copied("seconds")), orderFlag()}));
    return verbalizerGluingMarks({cardinalSaid("moins"), ordinalSaid(), decimalSaid("moins", "virgule"), fractionSaid("moins"),
                                  dateSaid(), std::move(time), telephoneSaid()});
}

} // namespace textnorm::tool::fr
