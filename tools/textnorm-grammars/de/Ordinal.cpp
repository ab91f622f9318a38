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

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Written numbers below a million.
Fst belowAMillion() {
    Fst separator = alt({accept("."), accept(" "), accept("\xC2\xA0"), accept("\xE2\x80\xAF")});
    return alt({plainDigits(1, 6), seq({plainDigits(1, 3), std::move(separator), plainDigits(3, 3)})});
}

} // namespace

std::string ordinalOf(const std::string& spelled) {
    for (const auto& [cardinal, ordinal] : endings())
        if (endsWith(spelled, cardinal)) return spelled.substr(0, spelled.size() - cardinal.size()) + ordinal;
    return spelled;
}

Fst ordinalWords() {
    std::string bytes;
    for (int c = 1; c < 256; ++c) bytes += char(c);
    Fst lastPart = seq({star(anyOf(bytes)), en::rewrites(endings())});
    return compact(then(restrictInput(belowAMillion(), cardinalWords()), lastPart));
}

Fst ordinalToken(const std::string& ending) {
    return token(block("ordinal", field("integer", seq({ordinalWords(), ins(ending), del(".")}))));
}

} // namespace textnorm::tool::de
