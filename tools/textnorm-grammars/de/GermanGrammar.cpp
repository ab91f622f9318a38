#include "tools/textnorm-grammars/de/German.h"

namespace textnorm::tool {

std::optional<std::vector<uint8_t>> germanGrammar(const std::string& slot) {
    if (slot == "de_classify.fst") return bundled(de::classify());
    if (slot == "de_verbalize.fst") return bundled(de::verbalize());
    return std::nullopt;
}

} // namespace textnorm::tool
