/*
 * Builds only the Hindi grammar whose slot name matches exactly and returns it as bytes.
 */
#include "tools/textnorm-grammars/GrammarTool.h"
#include "tools/textnorm-grammars/hi/Rules.h"

namespace textnorm::tool {

std::optional<std::vector<uint8_t>> hindiGrammar(const std::string& slot) {
    if (slot == "hi_classify.fst") return finish(hi::classify());
    if (slot == "hi_verbalize.fst") return finish(hi::verbalize());
    if (slot == "hi_postprocess.fst") return finish(hi::postProcess());
    // Other names give an empty optional, not an error.
    return std::nullopt;
}

} // namespace textnorm::tool
