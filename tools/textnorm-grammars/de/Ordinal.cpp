// Ordinals: the last part of the spelled number takes "te" (below twenty) or "ste":
// "3." dritte, "21." einundzwanzigste, "100." einhundertste.
#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool::de {
namespace {

const Pairs& endings() {
    static const Pairs pairs = {{"null", "nullte"},       {"eins", "erste"},  {"zwei", "zweite"},   {"drei", "dritte"},
                                {"vier", "vierte"},       {"fünf", "fünfte"}, {"sechs", "sechste"}, {"sieben", "siebte"},
                                {"acht", "achte"},        {"neun", "neunte"}, {"zehn", "zehnte"},   {"elf", "elfte"},
                                {"zwölf", "zwölfte"},     {"zig", "zigste"},  {"ßig", "ßigste"},    {"hundert", "hundertste"},
                                {"tausend", "tausendste"}};
    return pairs;
}

} // namespace

std::string ordinalOf(const std::string& spelled) {
    for (const auto& [cardinal, ordinal] : endings())
        if (endsWith(spelled, cardinal)) return spelled.substr(0, spelled.size() - cardinal.size()) + ordinal;
    return spelled;
}

Fst ordinalWords() {
    Fst lastPart = seq({star(anyByte()), en::rewrites(endings())});
    return compact(then(restrictInput(writtenBelowAMillion(), cardinalWords()), lastPart));
}

Fst ordinalToken(const std::string& ending) {
    return token(block("ordinal", field("integer", seq({ordinalWords(), ins(ending), del(".")}))));
}

} // namespace textnorm::tool::de
