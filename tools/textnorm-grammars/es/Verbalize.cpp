// Says the Spanish tokens: "menos", "coma", "con", "arroba", "de" in dates, and the values in
// the order written.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {

Fst verbalize() {
    Fst time =
        saidBlock("time", seq({copied("hours"), copied("minutes"), opt(copied("seconds")), opt(copied("suffix")), orderFlag()}));
    Fst of = ins("de ");
    Fst date = saidBlock("date", seq({copied("day"), of, copied("month"), opt(seq({of, copied("year")}))}));
    return verbalizerGluingMarks({cardinalSaid("menos"), ordinalSaid(), decimalSaid("menos", "coma"), fractionSaid("menos"),
                                  measureSaid("menos", "coma"),
                                  moneySaid(currencies(), {"un", "una"}, "con", "menos", {{"millón", "de"}, {"millones", "de"}}),
                                  std::move(time), std::move(date), telephoneSaid(), electronicSaid("arroba")});
}

} // namespace textnorm::tool::es
