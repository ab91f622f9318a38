// "5 €" cinco euros, "5,50 €" cinco euros con cincuenta céntimos, "1 €" un euro, "$5" cinco
// dólares ("5 US$", as ICU writes the dollar in Spain), "£21" veintiuna libras.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {

const std::vector<Currency>& currencies() {
    static const std::vector<Currency> all = {
        {{"\xE2\x82\xAC", "EUR"}, "euro", "euros", "céntimo", "céntimos"},
        {{"$", "US$", "USD"}, "dólar", "dólares", "centavo", "centavos"},
        {{"\xC2\xA3", "GBP"}, "libra", "libras", "penique", "peniques", Gender::feminine},
    };
    return all;
}

Fst moneyToken() {
    return token(moneyBlock(currencies(), amounts(),
                            table(numberPairs(
                                1, 99, [](int n) { return below100(n, "un"); }, 2))));
}

} // namespace textnorm::tool::es
