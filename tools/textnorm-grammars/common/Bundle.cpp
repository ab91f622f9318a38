#include "tools/textnorm-grammars/common/Languages.h"

namespace textnorm::tool {

std::optional<std::vector<uint8_t>> decimalCommaGrammar(const std::string&) { return std::nullopt; }

} // namespace textnorm::tool
