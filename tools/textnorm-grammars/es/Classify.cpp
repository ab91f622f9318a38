// The Spanish sentence: every class reading between words and marks.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {

Fst classify() {
    // A telephone number is preferred to the same digits as a number.
    Fst reading = alt({cardinalToken(), ordinalToken(), decimalToken(), fractionToken(), moneyToken(), measureToken(), timeToken(),
                       dateToken(), weighted(telephoneToken(), -0.01f), electronicToken(), countedToken(), ordinalBeforeNounToken(),
                       fractionBeforeNounToken(), slashDateToken()});
    // After a feminine article or demonstrative a number is feminine whatever follows: "las
    // 21" las veintiuna, "unas 200 bicicletas" unas doscientas bicicletas.
    std::vector<std::string> feminine;
    for (const char* word : {"la", "las", "unas", "estas", "esas", "aquellas", "otras"}) {
        feminine.push_back(word);
        feminine.push_back(capitalised(word));
    }
    return sentence(withGluedMarks(reading), Fst(), {{feminine, withGluedMarks(countedAfterFeminineArticle()), Fst()}});
}

} // namespace textnorm::tool::es
