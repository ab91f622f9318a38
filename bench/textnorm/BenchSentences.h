#pragma once

// What the grammar benchmarks share: generated sentences and a clock.
#include "speech/textnorm/textnorm.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace textnorm::bench {

// Wall and thread CPU time since it was made, in milliseconds; the CPU time is what a busy
// machine disturbs less.
struct Clock {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = cpuMs();
    static double cpuMs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    }
    double wallSince() const { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(); }
    double cpuSince() const { return cpuMs() - cpu; }
};

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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

// The wall and thread CPU time of normalising each of `texts` in `lang`, in milliseconds; the
// wall times sorted.
struct Timings {
    std::vector<double> wall, cpu;
    double wallMedian() const { return wall[wall.size() / 2]; }
    double wallP90() const { return wall[wall.size() * 9 / 10]; }
    double cpuMedian() const { return median(cpu); }
};

inline Timings timeEach(const std::vector<std::string>& texts, const char* lang) {
    Timings out;
    for (const auto& text : texts) {
        const Clock t;
        nemo_free_string(nemo_tn_fst(text.c_str(), lang));
        out.wall.push_back(t.wallSince());
        out.cpu.push_back(t.cpuSince());
    }
    std::sort(out.wall.begin(), out.wall.end());
    return out;
}

} // namespace textnorm::bench
