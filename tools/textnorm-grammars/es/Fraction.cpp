// "1/2" un medio, "3/4" tres cuartos, "2/3" dos tercios, "1/12" un doceavo, "5/100" cinco centésimos.
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool::es {
namespace {

Fst denominator(bool plural) {
    const Pairs singular = {{"2", "medio"},         {"3", "tercio"},         {"4", "cuarto"},        {"5", "quinto"},
                            {"6", "sexto"},         {"7", "séptimo"},        {"8", "octavo"},        {"9", "noveno"},
                            {"10", "décimo"},       {"11", "onceavo"},       {"12", "doceavo"},      {"13", "treceavo"},
                            {"14", "catorceavo"},   {"15", "quinceavo"},     {"16", "dieciseisavo"}, {"17", "diecisieteavo"},
                            {"18", "dieciochoavo"}, {"19", "diecinueveavo"}, {"20", "veinteavo"},    {"30", "treintavo"},
                            {"40", "cuarentavo"},   {"50", "cincuentavo"},   {"60", "sesentavo"},    {"70", "setentavo"},
                            {"80", "ochentavo"},    {"90", "noventavo"},     {"100", "centésimo"},   {"1000", "milésimo"}};
    Pairs pairs;
    for (const auto& [written, word] : singular) pairs.emplace_back(written, plural ? word + "s" : word);
    return field("denominator", table(pairs));
}

} // namespace

Fst fractionToken() {
    Fst one = seq({field("numerator", cross("1", "un")), del("/"), denominator(false)});
    Fst many = seq({field("numerator", restrictInput(notOne(), cardinalBefore(false))), del("/"), denominator(true)});
    return token(block("fraction", seq({opt(negativeSign()), alt({std::move(one), std::move(many)})})));
}

} // namespace textnorm::tool::es
