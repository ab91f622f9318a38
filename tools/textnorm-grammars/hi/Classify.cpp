// The sentence: words between blanks and class readings where the reading rule allows one; a
// number may be written in Devanagari digits (१२३) as well as ASCII ones.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {

Fst classify() {
    Pairs toAscii;
    for (int d = 0; d < 10; ++d) toAscii.emplace_back(devanagariDigits()[std::size_t(d)], std::to_string(d));
    // The numeric readings also read Devanagari digits, as the ASCII digit of the same value.
    Fst asAscii = star(alt({rewrites(toAscii), noneOf("")}));
    Fst numeric = compact(alt({cardinalToken(), decimalToken(), fractionToken(), measureToken(), moneyToken(), ordinalToken(),
                               dateToken(), slashDateToken(), timeToken(), telephoneToken()}));
    Fst readings = compact(alt({then(asAscii, numeric), electronicToken()}));
    SentenceStyle style;
    style.keepBlanks = false;
    style.extraDigits = devanagariDigits();
    return sentence(readings, style);
}

} // namespace textnorm::tool::hi
