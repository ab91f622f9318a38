/*
 * Builds the Japanese classify or verbalize grammar as bytes when its slot is named, and returns
 * nullopt for other slots.
 */
#include "tools/textnorm-grammars/GrammarTool.h"
#include "tools/textnorm-grammars/ja/Rules.h"

namespace textnorm::tool {

std::optional<std::vector<uint8_t>> japaneseGrammar(const std::string& slot) {
    if (slot == "ja_classify.fst") return finish(ja::classify());
    if (slot == "ja_verbalize.fst") return finish(ja::verbalize());
    return std::nullopt;
}

} // namespace textnorm::tool
