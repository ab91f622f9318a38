// "$5.50", "£1,000", "€0.99", "¥500", "5€", "5.50 €": a currency sign before or after an amount
// with optional cents of one or two digits. One unit is singular; an amount of zero with cents
// reads only the cents. A minus before the sign is said first ("-$5" -> "minus five dollars"). An amount followed by a scale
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

// Cents of one or two digits: "01" is one, "5" fifty.
Fst centsNumber(bool one) {
    if (one) return field("fractional_part", cross("01", "one"));
    Pairs pairs;
    for (int n = 2; n <= 99; ++n) pairs.emplace_back(twoDigits(n), spell(n));
    for (int n = 1; n <= 9; ++n) pairs.emplace_back(std::to_string(n), spell(n * 10));
    return field("fractional_part", rewrites(pairs));
}

Fst cents(const Currency& c) {
    return alt({seq({centsNumber(true), field("currency_min", ins(c.minor))}),
                seq({centsNumber(false), field("currency_min", ins(c.minors))})});
}

Fst scaled(const Currency& c) {
    Fst number = alt({cardinalWords(), seq({cardinalWords(), cross(".", " point "), digitsSpoken()})});
    Fst scale = seq({plus(del(" ")), ins(" "),
                     rewrites({{"thousand", "thousand"}, {"million", "million"}, {"billion", "billion"}, {"trillion", "trillion"}})});
    return seq({del(c.sign), field("integer_part", seq({std::move(number), std::move(scale)})), field("currency_maj", ins(c.majors))});
}

const Fst& noCents() {
    static const Fst f = alt({del(".00"), del(".0"), accept("")});
    return f;
}

// The sign before the amount: "$5.50", "$0.50" ("fifty cents" rather than "zero dollars fifty
// cents"), "$1.5 million".
Fst signFirst(const Currency& c) {
    Fst withCents = c.minor ? alt({noCents(), seq({del("."), cents(c)})}) : noCents();
    std::vector<Fst> forms{weighted(seq({del(c.sign), amount(c), std::move(withCents)}), 0.01f), scaled(c)};
    if (c.minor) forms.push_back(seq({del(c.sign), del("0."), cents(c)}));
    return alt(std::move(forms));
}

enum class Count { none, one, many };

// A sign after the amount, straight after it or after a blank ("5€", "5.50 €"), said as the
// currency's major unit and minor unit as counted.
Fst signAfter(const std::vector<Currency>& currencies, Count major, Count minor) {
    std::vector<Fst> forms;
    for (const auto& c : currencies) {
        if (minor != Count::none && !c.minor) continue;
        std::vector<Fst> parts{opt(spaceBetween()), del(c.sign)};
        if (major != Count::none) parts.push_back(field("currency_maj", ins(major == Count::one ? c.major : c.majors)));
        if (minor != Count::none) parts.push_back(field("currency_min", ins(minor == Count::one ? c.minor : c.minors)));
        forms.push_back(seq(std::move(parts)));
    }
    return alt(std::move(forms));
}

// The amount is read before the sign that names its currency, so one reading of the amount
// serves every currency.
Fst signLast(const std::vector<Currency>& currencies) {
    std::vector<Fst> forms;
    for (Count major : {Count::one, Count::many}) {
        Fst number = major == Count::one ? field("integer_part", cross("1", "one"))
                                         : field("integer_part", restrictInput(exceptOne(), cardinalWords()));
        Fst rest = alt({seq({noCents(), signAfter(currencies, major, Count::none)}),
                        seq({del("."), centsNumber(true), signAfter(currencies, major, Count::one)}),
                        seq({del("."), centsNumber(false), signAfter(currencies, major, Count::many)})});
        forms.push_back(weighted(seq({std::move(number), std::move(rest)}), 0.01f));
    }
    for (Count minor : {Count::one, Count::many})
        forms.push_back(seq({del("0."), centsNumber(minor == Count::one), signAfter(currencies, Count::none, minor)}));
    return alt(std::move(forms));
}

} // namespace

Fst moneyToken(bool joinable) {
    const std::vector<Currency> currencies = {{"$", "dollar", "dollars", "cent", "cents"},
                                              {"\xE2\x82\xAC", "euro", "euros", "cent", "cents"},
                                              {"\xC2\xA3", "pound", "pounds", "penny", "pence"},
                                              {"\xC2\xA5", "yen", "yen", nullptr, nullptr}};
    std::vector<Fst> first;
    for (const auto& c : currencies) first.push_back(signFirst(c));
    // "$5/month" -> "five dollars per month".
    const Fst per = opt(field("units", perUnit()));
    // A sign after the amount names the units after the cents: the verbalizer finds their order.
    Fst money = alt({seq({alt(std::move(first)), per, preserveOrder()}), seq({signLast(currencies), per})});
    return token(block("money", seq({joinable ? accept("") : negativeField(), std::move(money)})));
}

} // namespace textnorm::tool::en
