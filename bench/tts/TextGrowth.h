#pragma once

// What the long-text benchmarks share: each reads texts made of one unit repeated to 25 000 up
// to `--largest` characters (four sizes, each twice the last) and prints, per size, the wall
// seconds and the cost per character over the cost at the smallest size, measured in the same
// run. A cost in proportion to the text keeps that ratio near 1; one growing with the square of
// the text shows it near 8 at the largest size.
#include "bench/asr/HostBenchSupport.h"
#include "speech/Shared/StringUtils.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace textgrowth {

struct Shape {
    const char* name;
    std::string unit; // repeated up to the size
};

inline double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The wall seconds of `read` over a text, set-up left out.
template <typename Read>
std::function<double(const std::string&)> timed(Read read) {
    return [read](const std::string& text) {
        const double start = now();
        read(text);
        return now() - start;
    };
}

inline std::string repeated(const std::string& unit, std::size_t characters) {
    const std::size_t unitCharacters = kelvane::StringUtils::characters(unit).size();
    std::string text;
    for (std::size_t n = 0; n < characters; n += unitCharacters) text += unit;
    return text;
}

// The sizes `[--largest CHARACTERS]` asks for; none (after the usage) for anything else.
inline std::optional<std::vector<std::size_t>> sizesFromCommandLine(int argc, char** argv) {
    std::size_t largest = 200000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--largest") == 0 && i + 1 < argc) {
            largest = std::strtoul(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--largest CHARACTERS]\n", argv[0]);
            return std::nullopt;
        }
    }
    std::vector<std::size_t> sizes;
    for (std::size_t size = largest; size >= 25000 && sizes.size() < 4; size /= 2) sizes.insert(sizes.begin(), size);
    if (sizes.empty()) sizes.push_back(largest);
    return sizes;
}

inline void measure(const std::string& subject, const Shape& shape, const std::vector<std::size_t>& sizes,
                    const std::function<double(const std::string&)>& seconds) {
    double reference = 0;
    for (const std::size_t size : sizes) {
        const double taken = seconds(repeated(shape.unit, size));
        const double perCharacter = taken / static_cast<double>(size);
        if (reference == 0) reference = perCharacter;
        kelvane::hostbench::figure(
            subject + ", " + shape.name + ", " + std::to_string(size) + " characters", taken, "s",
            kelvane::hostbench::with("cost_per_character_over_smallest", reference > 0 ? perCharacter / reference : 0));
    }
}

} // namespace textgrowth
