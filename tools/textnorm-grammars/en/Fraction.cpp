// "1/2", "3/4", "5/16": the numerator as a cardinal, the denominator as "half", "quarter" or
// an ordinal, plural unless the numerator is one.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {
namespace {

Fst denominator(bool plural) {
    Fst other = restrictInput(alt({anyOf("356789"), seq({anyOf("123456789"), plus(anyOf("0123456789"))})}), ordinalWords());
    return field("denominator", alt({cross("2", plural ? "halves" : "half"), cross("4", plural ? "quarters" : "quarter"),
                                     plural ? seq({std::move(other), ins("s")}) : std::move(other)}));
}

} // namespace

Fst fractionToken() {
    Fst one = seq({field("numerator", cross("1", "one")), del("/"), denominator(false)});
    Fst many = seq({field("numerator", restrictInput(seq({anyOf("023456789"), star(anyOf("0123456789"))}), cardinalPlain())), del("/"),
                    denominator(true)});
    Fst manyLong = seq({field("numerator", restrictInput(seq({accept("1"), plus(anyOf("0123456789"))}), cardinalPlain())), del("/"),
                        denominator(true)});
    return token(block("fraction", alt({std::move(one), std::move(many), std::move(manyLong)})));
}

} // namespace textnorm::tool::en
