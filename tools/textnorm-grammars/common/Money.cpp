// Amounts of money with the currency sign before or after them.
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool::common {
namespace {

// ",50", ",05", and ",5" (fifty): the minor units read from two digits.
Fst cents(const Fst& words) {
    Fst twoDigits = restrictInput(alt({seq({accept("0"), anyOf("123456789")}), seq({anyOf("123456789"), digit()})}), words);
    Fst tens = then(seq({anyOf("123456789"), ins("0")}), words);
    return seq({del(","), field("fractional_part", alt({std::move(twoDigits), std::move(tens)}))});
}

Fst noCents() { return opt(alt({del(",00"), del(",0"), del(",-"), del(",--")})); }

// The sign of each currency of one gender, with its plural words.
Fst signs(const std::vector<Currency>& currencies, const Amounts& amounts, Gender gender) {
    std::vector<Fst> forms;
    for (const auto& c : currencies) {
        if (amounts.formOf(c.gender) != gender) continue;
        std::vector<Fst> written;
        for (const auto& s : c.signs) written.push_back(del(s));
        forms.push_back(seq({alt(std::move(written)), field("currency_maj", ins(c.majors)), field("currency_min", ins(c.minors))}));
    }
    return forms.empty() ? Fst() : compact(alt(std::move(forms)));
}

// Said with the field name and value dropped.
Fst dropped(const std::string& name) {
    Fst anyValue = value();
    fst::ArcMap(&anyValue, fst::OutputEpsilonMapper<fst::StdArc>());
    return seq({del(name), del(":"), tagBlanks(), del("\""), std::move(anyValue), del("\""), tagBlanks()});
}

} // namespace

Fst notOne() {
    Fst separator = alt({accept("."), accept(" "), accept("\xC2\xA0"), accept("\xE2\x80\xAF")});
    return alt({anyOf("023456789"), seq({digit(), plus(alt({digit(), std::move(separator)}))})});
}

// The currency words come with the sign, in the plural; the verbalizer makes them agree with
// an amount of one. So one copy of the amount serves every currency of a gender.
Fst moneyBlock(const std::vector<Currency>& currencies, const Amounts& amounts, const Fst& centWords) {
    std::vector<Fst> forms;
    for (Gender gender : {Gender::masculine, Gender::feminine, Gender::neuter}) {
        Fst sign = signs(currencies, amounts, gender);
        if (sign.NumStates() == 0) continue;
        Fst whole = seq({field("integer_part", amounts.before(gender)), alt({noCents(), cents(centWords)})});
        // "0,50 €" reads only the cents.
        Fst core = compact(alt({weighted(std::move(whole), 0.01f), seq({del("0"), cents(centWords)})}));
        forms.push_back(seq({sign, optGap(), core}));
        forms.push_back(seq({core, optGap(), sign}));
    }
    // A minus before the amount or the sign: "-1.234,56 €", "-€5", as a debit is written.
    return compact(block("money", seq({opt(negativeSign()), alt(std::move(forms))})));
}

Fst moneySaid(const std::vector<Currency>& currencies, const std::vector<std::string>& oneWords, const std::string& connector,
              const std::string& minus, const Pairs& before) {
    Pairs majors, minors;
    for (const auto& c : currencies) {
        majors.emplace_back(c.majors, c.major);
        minors.emplace_back(c.minors, c.minor);
    }
    std::vector<Fst> ones;
    for (const auto& w : oneWords) ones.push_back(accept(w));
    const Fst one = alt(std::move(ones));
    // Where the amount is one, the singular costs less than the plural left as it is.
    std::vector<Fst> wholes{seq({said("integer_part", one), said("currency_maj", en::rewrites(majors))}),
                            weighted(seq({copied("integer_part"), copied("currency_maj")}), 1.0f)};
    // An amount that ends in one of the given words takes a word before the currency.
    for (const auto& [ending, word] : before)
        wholes.push_back(
            weighted(seq({said("integer_part", seq({value(), accept(ending)})), ins(word + " "), copied("currency_maj")}), 0.5f));
    Fst whole = alt(std::move(wholes));
    Fst cents = alt({seq({said("fractional_part", one), said("currency_min", en::rewrites(minors))}),
                     weighted(seq({copied("fractional_part"), copied("currency_min")}), 1.0f)});
    Fst connected = connector.empty() ? cents : seq({ins(connector + " "), cents});
    return saidBlock("money", seq({negativeSaid(minus), alt({seq({whole, dropped("currency_min")}), seq({whole, std::move(connected)}),
                                                             seq({dropped("currency_maj"), std::move(cents)})})}));
}

} // namespace textnorm::tool::common
