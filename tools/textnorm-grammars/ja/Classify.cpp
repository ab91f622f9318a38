// The sentence: class readings inside runs of kanji, kana, letters and marks, with or without
// blanks between words; blanks and all other text are kept as written.
#include "tools/textnorm-grammars/ja/Rules.h"

namespace textnorm::tool::ja {

Fst classify() {
    Fst readings = compact(alt({cardinalToken(), decimalToken(), fractionToken(), ordinalToken(), dateToken(), slashDateToken(),
                                timeToken(), measureToken()}));
    SentenceStyle style;
    style.separatingLetters = eastAsianLetters();
    return sentence(readings, style);
}

} // namespace textnorm::tool::ja
