// "3,14" trois virgule quatorze: one or two digits after the comma without a leading zero are
// read as a number, others one by one ("3,05" trois virgule zéro cinq).
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {

Fst decimalToken() {
    Fst asNumber = table(numberPairs(1, 99, [](int n) { return below100(n, "un", true); }));
    Fst oneByOne =
        restrictInput(alt({seq({accept("0"), star(digit())}), seq({digit(), digit(), plus(digit())})}), digitsOneByOne(digitNames()));
    return token(block("decimal", seq({opt(negativeSign()), field("integer_part", cardinalWords()), del(","),
                                       field("fractional_part", alt({std::move(asNumber), std::move(oneByOne)}))})));
}

// "25%", "25 %", "2,5%" vingt cinq pour cent, deux virgule cinq pour cent; "3‰" trois pour
// mille. French has no measure class of its own: the number keeps its class and the sign is
// said as plain words, so a number glued to the sign is read whole.
Fst percentToken() {
    Fst number = alt({cardinalToken(), decimalToken()});
    Fst sign = alt({seq({del("%"), plainWordToken(ins("pour")), plainWordToken(ins("cent"))}),
                    seq({del("\xE2\x80\xB0"), plainWordToken(ins("pour")), plainWordToken(ins("mille"))})});
    return seq({std::move(number), optGap(), std::move(sign)});
}

} // namespace textnorm::tool::fr
