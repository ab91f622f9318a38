/*
 * Builds the Spanish classifier or verbalizer as bytes, chosen by exact slot name; any other name
 * gives nullopt.
 */
#include "tools/textnorm-grammars/es/Spanish.h"

namespace textnorm::tool {

std::optional<std::vector<uint8_t>> spanishGrammar(const std::string& slot) {
    if (slot == "es_classify.fst") return bundled(es::classify());
    if (slot == "es_verbalize.fst") return bundled(es::verbalize());
    return std::nullopt;
}

} // namespace textnorm::tool
