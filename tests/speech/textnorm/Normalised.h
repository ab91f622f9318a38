#pragma once

#include "speech/textnorm/textnorm.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace textnorm::testing {

// Every text the tests read through `normalised`, by language, in the order read: once the
// tests of a program have run, LongTextTests.cpp reads them again inside documents cut into
// pieces and compares with the documents read whole.
struct ReadTexts {
    std::mutex lock;
    std::map<std::string, std::vector<std::string>> byLanguage;
};
inline ReadTexts& readTexts() {
    static ReadTexts texts;
    return texts;
}

// What the normaliser makes of `text` in `language`, or "<null>" when it gives nothing.
inline std::string normalised(const std::string& text, const char* language) {
    {
        auto& read = readTexts();
        const std::lock_guard<std::mutex> hold(read.lock);
        read.byLanguage[language].push_back(text);
    }
    char* out = nemo_tn_fst(text.c_str(), language);
    if (!out) return "<null>";
    std::string s(out);
    nemo_free_string(out);
    return s;
}

inline std::string en(const std::string& text) { return normalised(text, "en"); }

} // namespace textnorm::testing
