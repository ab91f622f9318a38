#pragma once

#include "speech/textnorm/textnorm.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace textnorm::testing {

// A text the tests read and what the normaliser made of it.
struct ReadText {
    std::string text, said;
};

// Every text the tests read through `normalised`, by language, in the order read: once the
// tests of a program have run, LongTextTests.cpp reads them again inside documents (cut into
// pieces and whole, and shuffled among each other) and compares with their readings alone. The
// tests share this one list, so a text a new test reads is checked there too.
struct ReadTexts {
    std::mutex lock;
    std::map<std::string, std::vector<ReadText>> byLanguage;
};
inline ReadTexts& readTexts() {
    static ReadTexts texts;
    return texts;
}

// What the normaliser makes of `text` in `language`, or "<null>" when it gives nothing.
inline std::string normalised(const std::string& text, const char* language) {
    char* out = nemo_tn_fst(text.c_str(), language);
    std::string s = out ? std::string(out) : "<null>";
    nemo_free_string(out);
    auto& read = readTexts();
    const std::lock_guard<std::mutex> hold(read.lock);
    read.byLanguage[language].push_back({text, s});
    return s;
}

inline std::string en(const std::string& text) { return normalised(text, "en"); }

} // namespace textnorm::testing
