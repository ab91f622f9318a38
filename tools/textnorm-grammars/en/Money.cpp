// "$5.50", "£1,000", "€0.99", "¥500", "5€", "5.50 €": a currency sign before or after an amount
// with optional cents of one or two digits. One unit is singular; an amount of zero with cents
// reads only the cents. A minus before the sign is said first ("-$5" -> "minus five dollars").
// An amount followed by a scale word is said with it before the unit ("$1.5 million" -> "one
// point five million dollars"); "/" and a unit after the amount says "per" ("$5/month").
//
// The sign itself is the `currency_maj` field, and the verbalizer names the units from it and
// from the amounts ("one" is singular): so one reading of an amount serves every currency.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {

const std::vector<Currency>& currencies() {
    static const std::vector<Currency> table = {{"$", "dollar", "dollars", "cent", "cents"},
                                                {"\u20AC", "euro", "euros", "cent", "cents"},
                                                {"\u00A3", "pound", "pounds", "penny", "pence"},
                                                {"\u00A5", "yen", "yen", nullptr, nullptr}};
    return table;
}

namespace {

// The signs of the currencies with cents (`withCents`) or of all of them.
Fst signField(bool withCents) {
    std::vector<Fst> signs;
    for (const auto& c : currencies())
        if (!withCents || c.minor) signs.push_back(accept(c.sign));
    return field("currency_maj", alt(std::move(signs)));
}

Fst amount() {
    return alt({field("integer_part", cross("1", "one")), field("integer_part", restrictInput(exceptOne(), cardinalWords()))});
}

// ".05", ".5" (fifty), ".01": the cents.
Fst cents() {
    Pairs pairs;
    for (int n = 1; n <= 99; ++n) pairs.emplace_back(twoDigits(n), spell(n));
    for (int n = 1; n <= 9; ++n) pairs.emplace_back(std::to_string(n), spell(n * 10));
    return seq({del("."), field("fractional_part", rewrites(pairs))});
}

Fst noCents() { return alt({del(".00"), del(".0"), accept("")}); }

Fst scaled() {
    Fst number = alt({cardinalWords(), seq({cardinalWords(), cross(".", " point "), digitsSpoken()})});
    Fst scale = seq({plus(del(" ")), ins(" "),
                     rewrites({{"thousand", "thousand"}, {"million", "million"}, {"billion", "billion"}, {"trillion", "trillion"}})});
    return field("integer_part", seq({std::move(number), std::move(scale)}));
}

// "$5.50", "$0.50" ("fifty cents" rather than "zero dollars fifty cents"), "$1.5 million".
Fst signFirst(bool withCents) {
    Fst whole = weighted(seq({amount(), withCents ? alt({noCents(), cents()}) : noCents()}), 0.01f);
    std::vector<Fst> forms{std::move(whole), scaled()};
    if (withCents) forms.push_back(seq({del("0"), cents()}));
    return seq({signField(withCents), alt(std::move(forms))});
}

// "5€", "5.50 €", "0.99€".
Fst signLast() {
    const Fst space = opt(spaceBetween());
    Fst whole =
        weighted(seq({amount(), alt({seq({noCents(), space, signField(false)}), seq({cents(), space, signField(true)})})}), 0.01f);
    return alt({std::move(whole), seq({del("0"), cents(), space, signField(true)})});
}

} // namespace

Fst moneyToken(bool joinable) {
    const Fst per = opt(field("units", perUnit()));
    // A sign after the amount comes after its fields: the verbalizer finds their order.
    Fst money = alt({seq({alt({signFirst(true), signFirst(false)}), per, preserveOrder()}), seq({signLast(), per})});
    return token(block("money", seq({joinable ? accept("") : negativeField(), std::move(money)})));
}

} // namespace textnorm::tool::en
