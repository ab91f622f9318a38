#pragma once

#include "speech/textnorm/FstBinary.h"

#include <limits>
#include <string>

// Small hand-built machines for the engine and driver tests.
namespace textnorm::testing {

inline constexpr float kNotFinal = std::numeric_limits<float>::infinity();

inline int addState(FstData& f, float final = kNotFinal) {
    f.states.push_back({final, {}});
    return int(f.states.size() - 1);
}

inline void addArc(FstData& f, int from, int ilabel, int olabel, float weight, int to) {
    f.states[std::size_t(from)].arcs.push_back({ilabel, olabel, weight, to});
}

// Reads `input` exactly and writes `output` (every byte one transition).
inline FstData linear(const std::string& input, const std::string& output) {
    FstData f;
    int s = addState(f);
    f.start = s;
    for (unsigned char b : input) {
        int next = addState(f);
        addArc(f, s, b, 0, 0.0f, next);
        s = next;
    }
    for (unsigned char b : output) {
        int next = addState(f);
        addArc(f, s, 0, b, 0.0f, next);
        s = next;
    }
    f.states[std::size_t(s)].final = 0.0f;
    return f;
}

// Deletes every byte outside double quotes and the quotes themselves, copies what is
// inside: the verbalizer of the driver tests (`tokens { name: "ab" }` -> `ab`).
inline FstData quotedText() {
    FstData f;
    int outside = addState(f, 0.0f);
    int inside = addState(f);
    f.start = outside;
    for (int b = 1; b < 256; ++b) {
        if (b == '"') {
            addArc(f, outside, b, 0, 0.0f, inside);
            addArc(f, inside, b, 0, 0.0f, outside);
        } else {
            addArc(f, outside, b, 0, 0.0f, outside);
            addArc(f, inside, b, b, 0.0f, inside);
        }
    }
    return f;
}

} // namespace textnorm::testing
