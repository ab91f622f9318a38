// "1er" premier, "1re" première, "2e" deuxième, "21e" vingt et unième, "101e" cent et unième:
// the last word of the number takes "ième", to 999 999.
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool::fr {
namespace {

// Endings of the last word and their ordinal. A final "un" or "onze" after another word takes
// "et" before it ("cent et unième", "quatre vingt et onzième").
const Pairs& endings() {
    static const Pairs pairs = {{"x", "xième"},  {"ois", "oisième"}, {"ts", "tième"},        {"t", "tième"},
                                {"q", "quième"}, {"f", "vième"},     {"et un", "et unième"}, {"et onze", "et onzième"}};
    return pairs;
}

const Pairs& joined() {
    static const Pairs pairs = {{" un", " et unième"}, {" onze", " et onzième"}};
    return pairs;
}

} // namespace

std::string ordinalOf(const std::string& spelled) {
    for (const auto& [cardinal, ordinal] : endings())
        if (endsWith(spelled, cardinal)) return spelled.substr(0, spelled.size() - cardinal.size()) + ordinal;
    for (const auto& [cardinal, ordinal] : joined())
        if (endsWith(spelled, cardinal)) return spelled.substr(0, spelled.size() - cardinal.size()) + ordinal;
    if (endsWith(spelled, "e")) return spelled.substr(0, spelled.size() - 1) + "ième";
    return spelled;
}

Fst ordinalToken() {
    // Where endings overlap, the longer one costs less: "et onze", then " onze", then "e".
    Fst lastPart = seq(
        {star(anyByte()), alt({en::rewrites(endings()), weighted(en::rewrites(joined()), 0.1f), weighted(cross("e", "ième"), 0.2f)})});
    Fst numbers = compact(then(restrictInput(writtenBelowAMillion(), cardinalWords()), lastPart));
    Fst many = seq({restrictInput(notOne(), numbers), alt({del("e"), del("\xC3\xA8me")})});
    Fst first = alt({mapping("1er", "premier"), mapping("1re", "première"), mapping("1\xC3\xA8re", "première")});
    return token(block("ordinal", field("integer", alt({std::move(first), std::move(many)}))));
}

} // namespace textnorm::tool::fr
