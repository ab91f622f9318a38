// "1st", "2nd", "23rd", "100th": the cardinal reading with its last word made ordinal. Leading
// zeros are read as the value ("01st" -> "first"), as the fallback rules read them.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {

Fst ordinalWords(const Fst& cardinal) {
    std::vector<std::string> lastWords;
    for (int n = 0; n < 20; ++n) lastWords.push_back(spell(n));
    for (int t = 2; t < 10; ++t) lastWords.push_back(spell(t * 10));
    for (const char* scale : {"hundred", "thousand", "million", "billion", "trillion", "quadrillion"}) lastWords.emplace_back(scale);
    Pairs last;
    for (const auto& w : lastWords) last.emplace_back(w, ordinalOf(w));
    Fst lastWord = seq({opt(seq({star(anyOf("abcdefghijklmnopqrstuvwxyz ")), accept(" ")})), rewrites(last)});
    return then(cardinal, lastWord);
}

namespace {

// Written ordinals whose suffix fits the number: "st", "nd", "rd" after a last digit 1, 2, 3
// unless the last two are 11, 12, 13; "th" after those and after every other last digit. So
// "1st", "12th", "101st" and "111th" are ordinals, "1th", "2st" and "11st" are not.
Fst fittingSuffix() {
    const std::string digits = "0123456789,";
    Fst any = star(anyOf(digits));
    auto afterNotOne = [&](const char* digit, const char* suffix) {
        return seq({opt(seq({star(anyOf(digits)), anyOf("023456789,")})), accept(digit), accept(suffix)});
    };
    return compact(
        alt({afterNotOne("1", "st"), afterNotOne("2", "nd"), afterNotOne("3", "rd"),
             seq({any, accept("1"), anyOf("123"), accept("th")}), seq({star(anyOf(digits)), anyOf("0456789"), accept("th")})}));
}

} // namespace

Fst ordinalToken() {
    // Compacted before the suffix check, which would otherwise multiply the states of every
    // number spelling by those of the check.
    Fst written =
        compact(seq({ordinalWords(alt({cardinalZeros(), cardinalGrouped()})), alt({del("st"), del("nd"), del("rd"), del("th")})}));
    return token(block("ordinal", field("integer", restrictInput(fittingSuffix(), written))));
}

} // namespace textnorm::tool::en
