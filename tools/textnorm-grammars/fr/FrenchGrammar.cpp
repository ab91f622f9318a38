/*
 * Builds and bundles the French classifier or verbalizer that the slot names; other slots give no
 * value.
 */
#include "tools/textnorm-grammars/fr/French.h"

namespace textnorm::tool {

std::optional<std::vector<uint8_t>> frenchGrammar(const std::string& slot) {
    if (slot == "fr_classify.fst") return bundled(fr::classify());
    if (slot == "fr_verbalize.fst") return bundled(fr::verbalize());
    return std::nullopt;
}

} // namespace textnorm::tool
