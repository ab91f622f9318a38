#pragma once

#include "speech/textnorm/textnorm.h"

#include <string>

namespace textnorm::testing {

// What the normaliser makes of `text` in `language`, or "<null>" when it gives nothing.
inline std::string normalised(const std::string& text, const char* language) {
    char* out = nemo_tn_fst(text.c_str(), language);
    if (!out) return "<null>";
    std::string s(out);
    nemo_free_string(out);
    return s;
}

inline std::string en(const std::string& text) { return normalised(text, "en"); }

} // namespace textnorm::testing
