// "第1" -> 第一, "第2次" -> 第二次: 第 and a number, never 两, with the measure word after it.
#include "tools/textnorm-grammars/zh/Rules.h"

namespace textnorm::tool::zh {

Fst ordinalToken() { return token(block("ordinal", seq({del("第"), field("integer", cardinalWords()), opt(measureWordField())}))); }

} // namespace textnorm::tool::zh
