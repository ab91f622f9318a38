// "1/2" un demi, "3/4" trois quarts, "2/3" deux tiers, "5/8" cinq huitièmes; before a noun
// "une demi heure", "un quart d'heure".
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {
namespace {

Fst denominator(bool plural) {
    Pairs pairs{{"2", plural ? "demis" : "demi"}, {"3", "tiers"}, {"4", plural ? "quarts" : "quart"}};
    for (int n = 5; n <= 100; ++n) {
        const std::string said = ordinalOf(n == 100 ? "cent" : below100(n, "un", true));
        pairs.emplace_back(std::to_string(n), plural ? said + "s" : said);
    }
    pairs.emplace_back("1000", plural ? "millièmes" : "millième");
    return field("denominator", table(pairs));
}

} // namespace

// Before a noun it measures: "1/2 heure" une demi heure, "1/2 litre" un demi litre, "1/4
// heure" un quart d'heure, "3/4 tasse" trois quarts de tasse.
Fst fractionBeforeNounToken() {
    std::vector<Fst> forms;
    for (Gender gender : {Gender::masculine, Gender::feminine}) {
        Fst half = seq(
            {field("numerator", cross("1", gender == Gender::feminine ? "une" : "un")), del("/2"), field("denominator", ins("demi"))});
        forms.push_back(beforeWord(token(block("fraction", std::move(half))), wordOf(nouns().of(gender))));
    }
    std::vector<std::string> all = nouns().masculine;
    all.insert(all.end(), nouns().feminine.begin(), nouns().feminine.end());
    // Costs a little more than a half.
    forms.push_back(weighted(seq({fractionToken(), gap(), ofNoun(all)}), 0.1f));
    return alt(std::move(forms));
}

Fst fractionToken() {
    Fst one = seq({field("numerator", cross("1", "un")), del("/"), denominator(false)});
    Fst many = seq({field("numerator", restrictInput(notOne(), cardinalWords())), del("/"), denominator(true)});
    return token(block("fraction", seq({opt(negativeSign()), alt({std::move(one), std::move(many)})})));
}

} // namespace textnorm::tool::fr
