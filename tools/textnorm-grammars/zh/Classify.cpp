// The sentence: class readings inside runs of Han characters, kana, letters and marks, with
// or without blanks between words; blanks and all other text are kept as written.
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {

Fst classify() {
    Fst readings = compact(alt({cardinalToken(), decimalToken(), fractionToken(), measureToken(), moneyToken(), ordinalToken(),
                                dateToken(), slashDateToken(), timeToken(), telephoneToken(), ratioToken()}));
    SentenceStyle style;
    style.separatingLetters = eastAsianLetters();
    return sentence(readings, style);
}

} // namespace textnorm::tool::zh
