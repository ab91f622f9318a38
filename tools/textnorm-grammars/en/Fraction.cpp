// "1/2", "3/4", "5/16", "5/1": the numerator as a cardinal, the denominator as "half",
// "quarter" or an ordinal, plural unless the numerator is one (as the say-as fraction reading
// says them: "5/1" is "five firsts").
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {
namespace {

Fst denominator(bool plural) {
    Fst other = restrictInput(alt({anyOf("1356789"), seq({anyOf("123456789"), plus(anyOf(kDigits))})}), ordinalWords(cardinalPlain()));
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
