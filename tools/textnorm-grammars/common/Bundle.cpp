/*
 * Sorts and serialises finished machines, and looks a slot up among the decimal-comma languages.
 */
#include "tools/textnorm-grammars/common/Common.h"

namespace textnorm::tool {

std::vector<uint8_t> bundled(Fst f) {
    fst::ArcSort(&f, fst::ILabelCompare<fst::StdArc>());
    return writeBinary(f);
}

std::optional<std::vector<uint8_t>> decimalCommaGrammar(const std::string& slot) {
    // First match wins; nullopt means none of the three has it.
    if (auto g = germanGrammar(slot)) return g;
    if (auto g = spanishGrammar(slot)) return g;
    if (auto g = frenchGrammar(slot)) return g;
    return std::nullopt;
}

} // namespace textnorm::tool
