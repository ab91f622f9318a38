// "$5.50", "£1,000", "€0.99", "¥500", "5€", "5.50 €": a currency sign before or after an amount
// with optional cents of one or two digits. One unit is singular; an amount of zero with cents reads only the cents. A minus
// before the sign is said first ("-$5" -> "minus five dollars"). An amount followed by a scale
// word is said with it before the unit ("$1.5 million" -> "one point five million dollars").
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {
namespace {

struct Currency {
    const char *sign, *major, *majors, *minor, *minors;
};

Fst amount(const Currency& c) {
    Fst one = seq({field("integer_part", cross("1", "one")), field("currency_maj", ins(c.major))});
    Fst many = seq({field("integer_part", restrictInput(exceptOne(), cardinalWords())), field("currency_maj", ins(c.majors))});
    return alt({std::move(one), std::move(many)});
}

Fst cents(const Currency& c) {
    Pairs pairs;
    for (int n = 1; n <= 99; ++n) pairs.emplace_back(twoDigits(n), spell(n));
    for (int n = 1; n <= 9; ++n) pairs.emplace_back(std::to_string(n), spell(n * 10));
    Pairs many;
    for (auto& p : pairs)
        if (p.second != "one") many.push_back(p);
    Fst one = seq({field("fractional_part", cross("01", "one")), field("currency_min", ins(c.minor))});
    Fst more = seq({field("fractional_part", rewrites(many)), field("currency_min", ins(c.minors))});
    return alt({std::move(one), std::move(more)});
}

Fst scaled(const Currency& c) {
    Fst number = alt({cardinalWords(), seq({cardinalWords(), cross(".", " point "), digitsSpoken()})});
    Fst scale = seq({plus(del(" ")), ins(" "),
                     rewrites({{"thousand", "thousand"}, {"million", "million"}, {"billion", "billion"}, {"trillion", "trillion"}})});
    return seq({del(c.sign), field("integer_part", seq({std::move(number), std::move(scale)})), field("currency_maj", ins(c.majors))});
}

Fst money(const Currency& c) {
    Fst noCents = alt({del(".00"), del(".0"), accept("")});
    Fst withCents = c.minor ? alt({noCents, seq({del("."), cents(c)})}) : noCents;
    Fst whole = seq({amount(c), std::move(withCents)});
    // "$0.50" reads "fifty cents" rather than "zero dollars fifty cents".
    Fst centsOnly = c.minor ? seq({del("0."), cents(c)}) : Fst();
    std::vector<Fst> before{weighted(seq({del(c.sign), whole}), 0.01f), scaled(c)};
    // The sign after the amount, straight after it or after a blank: "5€", "5.50 €".
    const Fst space = opt(spaceBetween());
    std::vector<Fst> after{weighted(seq({whole, space, del(c.sign)}), 0.01f)};
    if (c.minor) {
        before.push_back(seq({del(c.sign), centsOnly}));
        after.push_back(seq({centsOnly, space, del(c.sign)}));
    }
    // "$5/month" -> "five dollars per month".
    return seq({alt({alt(std::move(before)), alt(std::move(after))}), opt(field("units", perUnit()))});
}

} // namespace

Fst moneyToken(bool joinable) {
    const Currency currencies[] = {{"$", "dollar", "dollars", "cent", "cents"},
                                   {"\xE2\x82\xAC", "euro", "euros", "cent", "cents"},
                                   {"\xC2\xA3", "pound", "pounds", "penny", "pence"},
                                   {"\xC2\xA5", "yen", "yen", nullptr, nullptr}};
    std::vector<Fst> forms;
    for (const auto& c : currencies) forms.push_back(money(c));
    return token(block("money", seq({joinable ? accept("") : negativeField(), alt(std::move(forms)), preserveOrder()})));
}

} // namespace textnorm::tool::en
