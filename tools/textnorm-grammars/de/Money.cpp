// "5 €" fünf Euro, "5,50 €" fünf Euro fünfzig Cent, "€5", "$5" fünf Dollar, "£5" fünf Pfund.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {

const std::vector<Currency>& currencies() {
    static const std::vector<Currency> all = {
        {{"\xE2\x82\xAC", "EUR"}, "Euro", "Euro", "Cent", "Cent"},
        {{"$", "USD"}, "Dollar", "Dollar", "Cent", "Cent"},
        {{"\xC2\xA3", "GBP"}, "Pfund", "Pfund", "Penny", "Pence", Gender::neuter},
        {{"CHF"}, "Franken", "Franken", "Rappen", "Rappen"},
    };
    return all;
}

Fst moneyToken() { return moneyToken(amounts()); }

Fst moneyToken(const Amounts& amounts) {
    Fst cents = table(numberPairs(
        1, 99, [](int n) { return spell(n, "ein"); }, 2));
    return token(moneyBlock(currencies(), amounts, cents));
}

} // namespace textnorm::tool::de
