#pragma once

#include "speech/textnorm/textnorm.h"

#include <string>

// The English grammars' reading of a text through the C interface, for the English tests.
namespace textnorm::testing {

inline std::string en(const std::string& text) {
    char* out = nemo_tn_fst(text.c_str(), "en");
    if (!out) return "<null>";
    std::string s(out);
    nemo_free_string(out);
    return s;
}

inline bool hasAsciiDigit(const std::string& s) { return s.find_first_of("0123456789") != std::string::npos; }

} // namespace textnorm::testing
