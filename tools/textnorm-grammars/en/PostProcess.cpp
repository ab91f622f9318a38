// Deletes a blank before closing punctuation, turns a pair of backquotes into a double quote
// and deletes a lone backquote; every other byte is copied.
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool::en {

Fst postProcess() {
    const std::string closing = "!),.:;?";
    Pairs joined;
    for (char c : closing) joined.emplace_back(std::string(" ") + c, std::string(1, c));
    Fst unit = alt({noneOf(" `"), weighted(accept(" "), 0.1f), rewrites(joined), cross("``", "\""), weighted(del("`"), 0.1f)});
    return plus(std::move(unit));
}

} // namespace textnorm::tool::en
