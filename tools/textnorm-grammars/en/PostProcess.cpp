// Deletes a blank before closing punctuation, turns a pair of backquotes into a double quote
// and deletes a lone backquote, and drops the point after "a m" or "p m" before another mark;
// every other byte is copied.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {

Fst postProcess() {
    const std::string closing = "!),.:;?";
    Pairs joined;
    for (char c : closing) joined.emplace_back(std::string(" ") + c, std::string(1, c));
    // The point a time leaves after "a.m." or "p.m." may end the sentence, so it stays, but not
    // before another mark: "at 9 a.m., then" at nine a m, then; "at 1 P.M.." at one p m.
    Pairs beforeMark;
    for (const char* said : {" a m", " p m"})
        for (const std::string point : {".", " ."})
            for (char c : std::string(",;:)!?.")) beforeMark.emplace_back(said + point + c, std::string(said) + c);
    Fst unit = alt({noneOf(" `"), weighted(accept(" "), 0.1f), rewrites(joined), cross("``", "\""), weighted(del("`"), 0.1f),
                    weighted(rewrites(beforeMark), -1.0f)});
    return plus(std::move(unit));
}

} // namespace textnorm::tool::en
