/*
 * Builds the Chinese classify or verbalize grammar as bytes when its slot is named, and returns
 * nullopt for other slots.
 */
#include "tools/textnorm-grammars/GrammarTool.h"
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool {

std::optional<std::vector<uint8_t>> chineseGrammar(const std::string& slot) {
    if (slot == "zh_classify.fst") return finish(zh::classify());
    if (slot == "zh_verbalize.fst") return finish(zh::verbalize());
    return std::nullopt;
}

} // namespace textnorm::tool
