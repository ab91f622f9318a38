#pragma once

#include "speech/textnorm/FstBinary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Writing bundled grammars. The machines are built through OpenFST; this header keeps the
// library out of its includers.
namespace textnorm::tool {

// One start state, no transitions, no final state: classify reads nothing, so the driver
// hands text back unchanged.
std::vector<uint8_t> passThroughGrammar();

// A machine from the AT&T text form ("src dst ilabel olabel [weight]" and "state [weight]"
// lines, numeric labels, the first source is the start), built through the library and
// written in its "vector" binary form.
std::vector<uint8_t> compileText(const std::string& att);

// Why a grammar may not be bundled, or empty when it may: it must parse, and no cycle may be
// made only of input-epsilon transitions (composition with an acyclic input must stay acyclic).
std::string checkGrammar(const std::vector<uint8_t>& binary);

// The English grammar for a slot file name ("en_classify.fst", ...); nothing for other slots.
std::optional<std::vector<uint8_t>> englishGrammar(const std::string& slot);

// The grammars of the other languages, by slot file name; nothing for another language's slot.
std::optional<std::vector<uint8_t>> chineseGrammar(const std::string& slot);
std::optional<std::vector<uint8_t>> japaneseGrammar(const std::string& slot);
std::optional<std::vector<uint8_t>> hindiGrammar(const std::string& slot);

// gzip with the file name in the member header.
std::vector<uint8_t> gzipNamed(const std::vector<uint8_t>& bytes, const std::string& fileName);

} // namespace textnorm::tool
