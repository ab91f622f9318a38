// Deletes a blank before closing punctuation (including the danda) and after an opening
// bracket; every other byte is copied.
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool::hi {

Fst postProcess() {
    Pairs joined;
    for (const char* c : {"!", ")", ",", ".", ":", ";", "?", "]", "}", "।", "॥"}) joined.emplace_back(std::string(" ") + c, c);
    for (const char* c : {"(", "[", "{"}) joined.emplace_back(std::string(c) + " ", c);
    Fst unit = alt({noneOf(" "), weighted(accept(" "), 0.1f), rewrites(joined)});
    return plus(std::move(unit));
}

} // namespace textnorm::tool::hi
