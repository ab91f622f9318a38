// "1/2" ein halb, "3/2" drei Halbe, "3/4" drei Viertel, "1/100" ein Hundertstel; before a noun
// "1/2 Stunde" eine halbe Stunde, "1/4 Stunde" eine Viertel Stunde.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {
namespace {

// The noun of a denominator: the ordinal with "el" for its final "e", capitalised.
std::string part(int n) {
    std::string spelled = n == 100 ? "hundert" : n == 1000 ? "tausend" : spell(n, "eins");
    std::string noun = ordinalOf(spelled);
    noun.back() = 'l';
    noun.insert(noun.size() - 1, "e");
    noun[0] = char(noun[0] - 'a' + 'A');
    return noun;
}

// The parts from a third on.
Pairs parts() {
    Pairs pairs;
    for (int n = 3; n <= 100; ++n) pairs.emplace_back(std::to_string(n), part(n));
    pairs.emplace_back("1000", part(1000));
    return pairs;
}

Fst denominator(bool single) {
    Pairs pairs{{"2", single ? "halb" : "Halbe"}};
    for (const auto& p : parts()) pairs.push_back(p);
    return field("denominator", table(pairs));
}

// "halb" before a noun after "ein": "ein halber Tag", "eine halbe Stunde", "ein halbes Jahr",
// "in einer halben Stunde".
std::string half(Gender gender, Case c) {
    if (c == Case::dative || c == Case::genitive || (c == Case::accusative && gender == Gender::masculine)) return "halben";
    return gender == Gender::feminine ? "halbe" : gender == Gender::masculine ? "halber" : "halbes";
}

} // namespace

Fst fractionBeforeNounToken(Case c) {
    std::vector<Fst> forms;
    for (Gender gender : {Gender::masculine, Gender::feminine, Gender::neuter}) {
        Fst of = alt({seq({del("2"), field("denominator", ins(half(gender, c)))}), field("denominator", table(parts()))});
        Fst fraction = block("fraction", seq({field("numerator", cross("1", oneBefore(gender, c))), del("/"), std::move(of)}));
        forms.push_back(beforeWord(token(std::move(fraction)), wordOf(nouns().of(gender))));
    }
    return alt(std::move(forms));
}

Fst fractionToken() {
    Fst one = seq({field("numerator", cross("1", "ein")), del("/"), denominator(true)});
    Fst many = seq({field("numerator", restrictInput(notOne(), cardinalBefore(false))), del("/"), denominator(false)});
    return token(block("fraction", seq({opt(negativeSign()), alt({std::move(one), std::move(many)})})));
}

} // namespace textnorm::tool::de
