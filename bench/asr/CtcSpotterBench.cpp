// Keyword spotting over one hour of CTC output: 500 vocabulary terms of 1 to 6 tokens
// aligned against 45,000 frames of 1025 log-probabilities (the published models' frame
// rate and vocabulary), on one thread. The matrix is made here, blank-dominated like a
// real CTC output, with every term spoken a few times. Prints one JSON line per figure:
// the time of the search (goal: under 2 s; its processor time too), beside one plain read
// of the whole matrix; the peak resident memory (goal: under twice the matrix's own size)
// and the detections.
//
//   CtcSpotterBench [--frames N] [--terms N]
#include "bench/asr/CtcBenchSupport.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelvane;
using ctcbench::blankId;
using ctcbench::classes;
using ctcbench::cpuSeconds;
using ctcbench::Random;
using ctcbench::seconds;

double peakResidentMegabytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0 / 1e6;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int frames = 45000;
    int termCount = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--frames") frames = std::atoi(argv[i + 1]);
        else if (option == "--terms") termCount = std::atoi(argv[i + 1]);
    }

    Random random(35);
    std::vector<CustomVocabularyTerm> terms;
    for (int k = 0; k < termCount; ++k) {
        std::vector<std::int64_t> tokens;
        const int n = 1 + k % 6;
        for (int i = 0; i < n; ++i) tokens.push_back(random.below(blankId));
        terms.emplace_back("term" + std::to_string(k), std::nullopt, std::nullopt, std::nullopt, std::move(tokens));
    }
    const CustomVocabularyContext vocabulary(terms, 0.5f, -12.0f, 0.52f, 0.54f, 3);

    // Silence and speech frames: the blank near 0, other tokens far below, some tokens of
    // speech higher; then every term spoken three times, a token per frame or two.
    CtcLogProbMatrix logProbs(static_cast<std::size_t>(frames));
    for (auto& row : logProbs) {
        row.resize(classes);
        for (float& x : row) x = random.uniform(-30.0f, -18.0f);
        const bool speech = random.below(10) < 3;
        if (speech) row[static_cast<std::size_t>(random.below(blankId))] = random.uniform(-3.0f, -0.2f);
        row[blankId] = speech ? random.uniform(-2.0f, -0.3f) : random.uniform(-0.02f, -0.001f);
    }
    for (const auto& term : terms) {
        for (int occurrence = 0; occurrence < 3; ++occurrence) {
            int frame = random.below(std::max(1, frames - 20));
            for (const std::int64_t token : *term.ctcTokenIds()) {
                for (int span = 1 + random.below(2); span > 0 && frame < frames; --span, ++frame) {
                    auto& row = logProbs[static_cast<std::size_t>(frame)];
                    row[static_cast<std::size_t>(token)] = random.uniform(-0.4f, -0.05f);
                    row[blankId] = -4.0f;
                }
            }
        }
    }
    const double matrixMegabytes = static_cast<double>(frames) * classes * sizeof(float) / 1e6;

    // The reference: one plain read of every entry.
    auto start = Clock::now();
    double sum = 0;
    for (const auto& row : logProbs)
        for (const float x : row) sum += x;
    const double readSeconds = seconds(start);

    const CtcKeywordSpotter spotter(CtcModels(nullptr, nullptr, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m),
                                    blankId);
    start = Clock::now();
    const double cpuStart = cpuSeconds();
    const auto result = spotter.spotKeywordsFromLogProbs(std::move(logProbs), 0.08, vocabulary);
    const double spotSeconds = seconds(start);
    const double spotCpuSeconds = cpuSeconds() - cpuStart;

    std::printf(
        "{\"what\": \"spot %d terms over %d frames x %d\", \"value\": %.4f, \"unit\": \"s\", \"goal\": 2.0, "
        "\"processor\": %.4f, \"reference\": {\"what\": \"one read of the matrix\", \"value\": %.4f, \"unit\": \"s\", \"checksum\": %.1f}}\n",
        termCount, frames, classes, spotSeconds, spotCpuSeconds, readSeconds, sum);
    std::printf("{\"what\": \"peak resident memory\", \"value\": %.1f, \"unit\": \"MB\", \"goal\": %.1f, "
                "\"reference\": {\"what\": \"the matrix\", \"value\": %.1f, \"unit\": \"MB\"}}\n",
                peakResidentMegabytes(), 2 * matrixMegabytes, matrixMegabytes);
    std::printf(
        "{\"what\": \"detections\", \"value\": %zu, \"unit\": \"count\", \"reference\": {\"what\": \"terms spoken\", \"value\": %d}}\n",
        result.detections.size(), 3 * termCount);
    return 0;
}
