// "1/2" un medio, "3/4" tres cuartos, "2/3" dos tercios, "1/12" un doceavo, "5/100" cinco
// centésimos; before a noun they measure, "media taza", "tres cuartas partes".
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {
namespace {

// The words of `singular`, with an "s" in the plural.
Fst inNumber(const Pairs& singular, bool plural) {
    Pairs pairs;
    for (const auto& [written, word] : singular) pairs.emplace_back(written, plural ? word + "s" : word);
    return table(pairs);
}

Fst denominatorWords(bool plural) {
    const Pairs singular = {{"2", "medio"},         {"3", "tercio"},         {"4", "cuarto"},        {"5", "quinto"},
                            {"6", "sexto"},         {"7", "séptimo"},        {"8", "octavo"},        {"9", "noveno"},
                            {"10", "décimo"},       {"11", "onceavo"},       {"12", "doceavo"},      {"13", "treceavo"},
                            {"14", "catorceavo"},   {"15", "quinceavo"},     {"16", "dieciseisavo"}, {"17", "diecisieteavo"},
                            {"18", "dieciochoavo"}, {"19", "diecinueveavo"}, {"20", "veinteavo"},    {"30", "treintavo"},
                            {"40", "cuarentavo"},   {"50", "cincuentavo"},   {"60", "sesentavo"},    {"70", "setentavo"},
                            {"80", "ochentavo"},    {"90", "noventavo"},     {"100", "centésimo"},   {"1000", "milésimo"}};
    return inNumber(singular, plural);
}

Fst denominator(bool plural) { return field("denominator", denominatorWords(plural)); }

// The part a fraction of "parte(s)" names, as a feminine ordinal: "3/4 partes" tres cuartas
// partes, "1/3 parte" una tercera parte.
Fst partDenominator(bool plural) {
    const Pairs singular = {{"3", "tercera"}, {"4", "cuarta"}, {"5", "quinta"},  {"6", "sexta"},       {"7", "séptima"},
                            {"8", "octava"},  {"9", "novena"}, {"10", "décima"}, {"100", "centésima"}, {"1000", "milésima"}};
    return field("denominator", inNumber(singular, plural));
}

Fst numerator(bool one, bool feminine) {
    return field("numerator", one ? cross("1", feminine ? "una" : "un") : restrictInput(notOne(), cardinalBefore(feminine)));
}

} // namespace

// A fraction before a noun it measures: "1/2 taza" media taza, "1/2 kilo" medio kilo, "3/4
// partes" tres cuartas partes, "3/4 taza" tres cuartos de taza.
Fst fractionBeforeNounToken() {
    std::vector<Fst> forms;
    for (Gender gender : {Gender::masculine, Gender::feminine}) {
        Fst half = block("fraction", seq({del("1/2"), field("denominator", ins(gender == Gender::feminine ? "media" : "medio"))}));
        forms.push_back(beforeWord(token(std::move(half)), wordOf(nouns().of(gender))));
    }
    Fst parts = alt({seq({numerator(true, true), del("/"), partDenominator(false)}),
                     seq({numerator(false, true), del("/"), partDenominator(true)})});
    forms.push_back(beforeWord(token(block("fraction", std::move(parts))), wordOf({"parte", "partes"})));
    // Other fractions are a quantity "de" the noun.
    Fst of = alt({seq({numerator(true, false), del("/"), field("denominator", seq({denominatorWords(false), ins(" de")}))}),
                  seq({numerator(false, false), del("/"), field("denominator", seq({denominatorWords(true), ins(" de")}))})});
    std::vector<std::string> all = nouns().masculine;
    all.insert(all.end(), nouns().feminine.begin(), nouns().feminine.end());
    // Costs a little more than a half or a part.
    forms.push_back(weighted(beforeWord(token(block("fraction", std::move(of))), wordOf(all)), 0.1f));
    return alt(std::move(forms));
}

Fst fractionToken() {
    Fst one = seq({field("numerator", cross("1", "un")), del("/"), denominator(false)});
    Fst many = seq({field("numerator", restrictInput(notOne(), cardinalBefore(false))), del("/"), denominator(true)});
    return token(block("fraction", seq({opt(negativeSign()), alt({std::move(one), std::move(many)})})));
}

} // namespace textnorm::tool::es
