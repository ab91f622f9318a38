#pragma once

#include "tests/speech/textnorm/Normalised.h"

#include <string>

// What the English tests share beside the grammars' reading of a text (en, Normalised.h).
namespace textnorm::testing {

inline bool hasAsciiDigit(const std::string& s) { return s.find_first_of("0123456789") != std::string::npos; }

} // namespace textnorm::testing
