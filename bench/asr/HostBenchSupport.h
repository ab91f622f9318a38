#pragma once

// What the streaming recognizers' host-time benchmarks share: their options, the JSON figure
// lines and the host-time figures every one of them prints.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::hostbench {

struct Options {
    double minutes = 60;
    bool fused = false;
    unsigned seed = 0;
};

// "[--minutes N] [--fused] [--seed N]"; prints the usage and gives nothing on anything else.
inline std::optional<Options> parseOptions(int argc, char** argv, const char* program, unsigned defaultSeed) {
    Options options;
    options.seed = defaultSeed;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--minutes") && i + 1 < argc) options.minutes = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--fused")) options.fused = true;
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) options.seed = static_cast<unsigned>(std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--minutes N] [--fused] [--seed N]\n", program);
            return std::nullopt;
        }
    }
    return options;
}

// "[--seconds N]" (default `seconds`); prints the usage and gives nothing on anything else.
inline std::optional<double> parseSeconds(int argc, char** argv, double seconds) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return std::nullopt;
        }
    }
    return seconds;
}

// Processor seconds of the calling thread.
inline double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// A new private folder under the temporary directory, named from `prefix`; nothing (with the
// reason printed) when it cannot be made.
inline std::optional<std::filesystem::path> makeTemporaryFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return std::nullopt;
    }
    return std::filesystem::path(pattern);
}

inline void figure(const std::string& what, double value, const std::string& unit, const std::string& extra = {}) {
    std::printf("{\"what\": \"%s\", \"value\": %.4f, \"unit\": \"%s\"%s}\n", what.c_str(), value, unit.c_str(), extra.c_str());
    std::fflush(stdout);
}

inline std::string with(const char* name, double value) {
    char text[96];
    std::snprintf(text, sizeof text, ", \"%s\": %.4f", name, value);
    return text;
}

inline double sum(const std::vector<double>& values, std::size_t from, std::size_t count) {
    double total = 0;
    for (std::size_t k = from; k < from + count; ++k) total += values[k];
    return total;
}

inline double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The host time as a share of the audio (goal: under 2 %), per chunk, and the host time of
// the last 1,000 chunks over that of the first 1,000 (goal: at most 1.2) as a ratio of sums
// and of medians; `chunkHost` holds the host seconds of every chunk.
inline void reportHostTime(const std::string& label, const std::string& mode, double wallTotal, double predictionTotal,
                           double audioSeconds, int processedChunks, double chunkMs, const std::vector<double>& chunkHost,
                           double goalPercent = 2.0) {
    const double hostTotal = wallTotal - predictionTotal;
    figure(label + " host time share of audio (" + mode + ")", 100.0 * hostTotal / audioSeconds, "%",
           with("goal", goalPercent) + with("hostSeconds", hostTotal) + with("audioSeconds", audioSeconds) +
               with("wallSeconds", wallTotal) + with("predictionSeconds", predictionTotal));
    figure(label + " host time per chunk (" + mode + ")", 1000.0 * hostTotal / std::max(processedChunks, 1), "ms",
           with("chunks", processedChunks) + with("chunkMs", chunkMs));
    if (chunkHost.size() >= 2000) {
        const std::size_t n = 1000;
        const std::vector<double> first(chunkHost.begin(), chunkHost.begin() + n);
        const std::vector<double> last(chunkHost.end() - n, chunkHost.end());
        figure(label + " host time of the last 1000 chunks over the first 1000 (" + mode + ")",
               sum(chunkHost, chunkHost.size() - n, n) / sum(chunkHost, 0, n), "ratio",
               with("goal", 1.2) + with("firstMs", 1000.0 * sum(chunkHost, 0, n)) +
                   with("lastMs", 1000.0 * sum(chunkHost, chunkHost.size() - n, n)));
        figure(label + " median host time per chunk, last 1000 over first 1000 (" + mode + ")", median(last) / median(first), "ratio",
               with("goal", 1.2) + with("firstMedianUs", 1e6 * median(first)) + with("lastMedianUs", 1e6 * median(last)));
    }
}

} // namespace kelvane::hostbench
