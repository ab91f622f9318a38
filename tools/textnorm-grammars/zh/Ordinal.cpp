// "第1" -> 第一: 第 and a cardinal.
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {

Fst ordinalToken() { return token(block("ordinal", seq({del("第"), field("integer", cardinalWords())}))); }

} // namespace textnorm::tool::zh
