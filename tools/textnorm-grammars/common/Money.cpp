// Amounts of money with the currency sign before or after them.
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::common {
namespace {

Fst amount(const Currency& c, const Amounts& amounts) {
    const Fst& cardinal = c.feminine ? amounts.feminine : amounts.masculine;
    Fst single = seq({field("integer_part", restrictInput(accept("1"), cardinal)), field("currency_maj", ins(c.major))});
    Fst many = seq({field("integer_part", restrictInput(notOne(), cardinal)), field("currency_maj", ins(c.majors))});
    return alt({std::move(single), std::move(many)});
}

// ",50", ",05", and ",5" (fifty): the minor units read from two digits.
Fst cents(const Currency& c, const Fst& words) {
    Fst oneCent = restrictInput(accept("01"), words);
    Fst twoDigits = restrictInput(alt({seq({accept("0"), anyOf("23456789")}), seq({anyOf("123456789"), digit()})}), words);
    Fst tens = then(seq({anyOf("123456789"), ins("0")}), words);
    return seq(
        {del(","),
         alt({seq({field("fractional_part", std::move(oneCent)), field("currency_min", ins(c.minor))}),
              seq({field("fractional_part", alt({std::move(twoDigits), std::move(tens)})), field("currency_min", ins(c.minors))})})});
}

Fst noCents() { return opt(alt({del(",00"), del(",0"), del(",-"), del(",--")})); }

} // namespace

Fst notOne() {
    Fst separator = alt({accept("."), accept(" "), accept("\xC2\xA0"), accept("\xE2\x80\xAF")});
    return alt({anyOf("023456789"), seq({digit(), plus(alt({digit(), std::move(separator)}))})});
}

Fst moneyBlock(const std::vector<Currency>& currencies, const Amounts& amounts, const Fst& centsMasculine, const Fst& centsFeminine) {
    std::vector<Fst> forms;
    for (const auto& c : currencies) {
        const Fst& centWords = c.minorFeminine ? centsFeminine : centsMasculine;
        Fst whole = seq({amount(c, amounts), alt({noCents(), cents(c, centWords)})});
        // "0,50 €" reads only the cents.
        Fst centsOnly = seq({del("0"), cents(c, centWords)});
        Fst core = compact(alt({weighted(std::move(whole), 0.01f), std::move(centsOnly)}));
        std::vector<Fst> signs;
        for (const auto& s : c.signs) signs.push_back(del(s));
        Fst sign = alt(std::move(signs));
        forms.push_back(seq({sign, optGap(), core}));
        forms.push_back(seq({core, optGap(), sign}));
    }
    return compact(block("money", seq({alt(std::move(forms)), preserveOrder()})));
}

} // namespace textnorm::tool::common
