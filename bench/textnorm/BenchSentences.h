#pragma once

// What the grammar benchmarks share: generated sentences and a timer.
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace textnorm::bench {

inline double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// `count` sentences of about 100 bytes, the same each run: a written form every third piece,
// words otherwise, a mark out of `marks` after about one piece in six (none when `marks` is
// empty), pieces joined by blanks or, when `unspaced`, every other sentence without them.
inline std::vector<std::string> sentences(int count, const std::vector<std::string>& forms, const std::vector<std::string>& words,
                                          const std::vector<std::string>& marks, bool unspaced = false) {
    std::mt19937 rng(100);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string s;
        const bool blanks = !unspaced || i % 2 == 0;
        while (s.size() < 100) {
            if (!s.empty() && blanks) s += ' ';
            s += rng() % 3 == 0 ? forms[rng() % forms.size()] : words[rng() % words.size()];
            if (!marks.empty() && rng() % 6 == 0) s += marks[rng() % marks.size()];
        }
        out.push_back(s);
    }
    return out;
}

} // namespace textnorm::bench
