// "1st", "2nd", "23rd", "100th": the cardinal reading with its last word made ordinal.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {

Fst ordinalWords() {
    std::vector<std::string> lastWords;
    for (int n = 0; n < 20; ++n) lastWords.push_back(spell(n));
    for (int t = 2; t < 10; ++t) lastWords.push_back(spell(t * 10));
    for (const char *scale : {"hundred", "thousand", "million", "billion"}) lastWords.emplace_back(scale);
    Pairs last;
    for (const auto &w : lastWords) last.emplace_back(w, ordinalOf(w));
    Fst lastWord = seq({opt(seq({star(anyOf("abcdefghijklmnopqrstuvwxyz ")), accept(" ")})), rewrites(last)});
    return then(cardinalWords(), lastWord);
}

Fst ordinalToken() {
    return token(block("ordinal", field("integer", seq({ordinalWords(), alt({del("st"), del("nd"), del("rd"), del("th")})}))));
}

} // namespace textnorm::tool::en
