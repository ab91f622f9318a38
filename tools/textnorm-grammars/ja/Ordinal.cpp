// "第1" -> 第一 and "1番目" -> 一番目.
#include "tools/textnorm-grammars/ja/Rules.h"

namespace textnorm::tool::ja {

// The mark goes into a different field on each side of the number, matching the two field
// sequences the verbalizer accepts for an ordinal.
Fst ordinalToken() {
    Fst prefixed = seq({field("morphosyntactic_features", accept("第")), field("integer", cardinalWords())});
    Fst suffixed = seq({field("integer", cardinalWords()), field("suffix", accept("番目"))});
    return token(block("ordinal", alt({std::move(prefixed), std::move(suffixed)})));
}

} // namespace textnorm::tool::ja
