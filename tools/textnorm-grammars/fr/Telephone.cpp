// "01 42 68 53 00" zéro un, quarante deux, soixante huit, cinquante trois, zéro zéro: ten digits
// from "0" in pairs, each said as French says a telephone number, as a number of two digits
// ("00" zéro zéro, "05" zéro cinq), written with blanks, "." or "-" between the pairs or none;
// "+33 1 42 68 53 00" and "+33 (0)1 42 68 53 00" plus trente trois, un, quarante deux, ...
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {
namespace {

Fst pair() {
    Pairs pairs;
    for (int n = 0; n <= 99; ++n)
        pairs.emplace_back(padded(n, 2), n < 10 ? "zéro " + digitNames()[std::size_t(n)] : below100(n, "un", true));
    return table(pairs);
}

// `first` and four pairs, the written separator between them said as a comma.
Fst pairsAfter(const Fst& first, const Fst& separator) {
    Fst next = seq({separator, ins(", "), pair()});
    return seq({first, next, next, next, next});
}

} // namespace

Fst telephoneToken() {
    Pairs firstDigits;
    for (int d = 1; d <= 9; ++d) firstDigits.emplace_back(std::to_string(d), digitNames()[std::size_t(d)]);
    const Fst firstDigit = table(firstDigits);
    std::vector<Fst> national, international;
    for (const char* written : {" ", ".", "-", ""}) {
        Fst separator = *written ? del(written) : accept("");
        national.push_back(pairsAfter(seq({restrictInput(seq({accept("0"), anyOf("123456789")}), pair())}), separator));
        international.push_back(pairsAfter(seq({opt(del("(0)")), firstDigit}), separator));
    }
    Fst code = field("country_code", seq({del("+33"), ins("plus trente trois")}));
    Fst number = alt({field("number_part", alt(std::move(national))),
                      seq({std::move(code), optGap(), field("number_part", alt(std::move(international)))})});
    return token(block("telephone", std::move(number)));
}

} // namespace textnorm::tool::fr
