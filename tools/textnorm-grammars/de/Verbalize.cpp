// Says the German tokens: "minus", "Komma", "Uhr", "at" and the values in the order written.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {

Fst verbalize() {
    Fst money = moneySaid(currencies(), {"ein", "einen", "einem", "eines", "einer"}, "", "minus");
    Fst time = saidBlock("time", seq({said("hours", seq({value(), ins(" Uhr")})), opt(copied("minutes")),
                                      opt(said("seconds", seq({ins("und "), value()}))), orderFlag()}));
    return verbalizer({cardinalSaid("minus"), ordinalSaid(), decimalSaid("minus", "Komma"), fractionSaid("minus"),
                       measureSaid("minus", "Komma"), std::move(money), std::move(time), dateSaid(), telephoneSaid(),
                       electronicSaid("at")});
}

} // namespace textnorm::tool::de
