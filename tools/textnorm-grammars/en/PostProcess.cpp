// Deletes a blank before closing punctuation, turns a pair of backquotes into a double quote
// and deletes a lone backquote, and drops the point after "a m" or "p m" within a sentence;
// every other byte is copied.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {

Fst postProcess() {
    const std::string closing = "!),.:;?";
    Pairs joined;
    for (char c : closing) joined.emplace_back(std::string(" ") + c, std::string(1, c));
    // The point a time leaves after "a.m." or "p.m." ends the sentence; within one (a word written
    // small or a mark after it) it goes: "at 4 a.m. we left" at four a m we left.
    Pairs withinSentence;
    for (const char* said : {" a m", " p m"}) {
        for (const std::string point : {".", " ."}) {
            for (char c = 'a'; c <= 'z'; ++c) withinSentence.emplace_back(said + point + " " + c, std::string(said) + " " + c);
            for (char c : std::string(",;:)!?.")) withinSentence.emplace_back(said + point + c, std::string(said) + c);
        }
    }
    Fst unit = alt({noneOf(" `"), weighted(accept(" "), 0.1f), rewrites(joined), cross("``", "\""), weighted(del("`"), 0.1f),
                    weighted(rewrites(withinSentence), -1.0f)});
    return plus(std::move(unit));
}

} // namespace textnorm::tool::en
