#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The grammars of the languages written with a decimal comma, by slot file name
// ("de_classify.fst", ...); nothing for other slots. Free of OpenFST, like GrammarTool.h.
namespace textnorm::tool {

std::optional<std::vector<uint8_t>> germanGrammar(const std::string& slot);
std::optional<std::vector<uint8_t>> spanishGrammar(const std::string& slot);
std::optional<std::vector<uint8_t>> frenchGrammar(const std::string& slot);
// Any of the languages above.
std::optional<std::vector<uint8_t>> decimalCommaGrammar(const std::string& slot);

} // namespace textnorm::tool
