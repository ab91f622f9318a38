// The German sentence: every class reading between words and marks.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {

Fst classify() {
    // A telephone number or a year reading is preferred to the same digits as a number.
    Fst reading = alt({cardinalToken(), decimalToken(), fractionToken(), moneyToken(), measureToken(), timeToken(), dateToken("r"),
                       weighted(yearToken(), -0.01f), weighted(telephoneToken(), -0.01f), electronicToken()});
    // Ordinals and days take the ending of the case the word before them asks for: "am 5. Mai"
    // am fünften Mai, "der 5. Mai" der fünfte Mai; on their own "fünfter Mai", "dritte".
    const std::vector<std::string> dative = {"am",  "Am",   "im",   "Im",  "vom", "Vom", "zum",
                                             "Zum", "beim", "Beim", "dem", "Dem", "den", "Den"};
    const std::vector<std::string> article = {"der", "Der", "die", "Die", "das", "Das"};
    return sentence(reading, ordinalToken(""),
                    {{dative, dateToken("n"), ordinalToken("n")}, {article, dateToken(""), ordinalToken("")}});
}

} // namespace textnorm::tool::de
