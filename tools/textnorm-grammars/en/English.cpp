/*
 * Builds the English grammar that a slot name selects, sorts its arcs by input label and returns
 * it in binary form.
 */
#include "tools/textnorm-grammars/GrammarTool.h"
#include "tools/textnorm-grammars/en/Rules.h"

namespace textnorm::tool {

std::optional<std::vector<uint8_t>> englishGrammar(const std::string& slot) {
    en::Fst f;
    if (slot == "en_classify.fst") f = en::classify();
    else if (slot == "en_verbalize.fst") f = en::verbalize();
    else if (slot == "en_postprocess.fst") f = en::postProcess();
    else return std::nullopt;
    // Input-sorted transitions let composition search them instead of scanning.
    fst::ArcSort(&f, fst::ILabelCompare<fst::StdArc>());
    return writeBinary(f);
}

} // namespace textnorm::tool
