// The host's own work (everything but the models' predictions) in the Cohere decoder loop
// and in Canary's greedy decoding, with generated models at the real models' shapes and one
// thread for the model runtime.
//
// Cohere: 16 caches of [1, 8, 108, 128] float16 and encoder hidden states [1, 438, 1024],
// a decoder that runs the full 108 steps per window, with a repetition penalty of 1.1.
// Canary: decoder length L = 128, encoder [1, 1024, 188], a chain of 118 tokens per window.
//
// Host time is wall time minus the summed prediction time of the models. Allocations are
// counted outside the predictions only; a window starts from 16 zero caches, which are the
// only cache-sized allocations allowed (the caches then pass from one step's outputs to the
// next step's inputs by reference). Prints one JSON line per figure: Cohere host time per
// step (goal: under 1 ms), allocations and bytes per step and the cache-sized allocations
// per window (goal: 16), and Canary host time per generated token (goal: under 0.5 ms). Run
// it on one core (taskset -c N).
//
//   CohereDecodeHostBench [--windows N]
#include "HostAllocations.h"
#include "HostBenchSupport.h"
#include "platform/ml/Threading.h"
#include "speech/ASR/Canary/CanaryConfig.h"
#include "speech/ASR/Canary/CanaryManager.h"
#include "speech/ASR/Cohere/CoherePipeline.h"
#include "tests/speech/ASR/Canary/support/CanaryOracleModels.h"
#include "tests/speech/ASR/Cohere/support/CohereOracleModels.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kelvane;
using hostbench::figure;
using hostbench::with;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void benchCohere(const fs::path& root, int windows, bool staticMask) {
    const std::string mode = staticMask ? "v2" : "v1";
    cohere_oracle::DecoderOptions options;
    options.hidden = 1024;
    options.frames = 438;
    options.staticSelfMask = staticMask;
    options.next = {{104, 105}, {105, 104}}; // never ends: every window runs 108 steps
    const fs::path bundle = root / ("decoder-" + mode + ".mlmodelc");
    cohere_oracle::writeDecoder(bundle, options);
    const auto decoder = hostalloc::uncounted(MLModel::load(bundle));
    CoherePipeline pipeline(std::make_unique<CohereMelSpectrogram>(
        CohereMelSpectrogram::Config{16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.960464477539063e-08f, 1e-5f}));
    const MLMultiArray hidden({1, 438, 1024}, MLMultiArrayDataType::float32);
    const auto decodeWindow = [&] {
        return pipeline.decodeCacheExternal(hidden, 438, CohereAsrConfig::Language::english, 200, 1.1f, 0, *decoder, staticMask);
    };
    decodeWindow(); // warm-up

    const std::uint64_t cacheBytes = 1ull * 8 * 108 * 128 * 2; // one float16 cache
    hostalloc::largeAllocationBytes = cacheBytes;
    const std::uint64_t largeBefore = hostalloc::largeHostAllocations.load();
    const double predictionBefore = decoder->predictionSeconds();
    const std::uint64_t stepsBefore = decoder->predictionCount();
    const std::uint64_t allocationsBefore = hostalloc::hostAllocations.load(), bytesBefore = hostalloc::hostBytes.load();
    std::size_t tokens = 0;
    const auto start = Clock::now();
    for (int w = 0; w < windows; ++w) tokens += decodeWindow().size();
    const double wall = seconds(Clock::now() - start);
    const double prediction = decoder->predictionSeconds() - predictionBefore;
    const double steps = static_cast<double>(decoder->predictionCount() - stepsBefore);
    const double large = static_cast<double>(hostalloc::largeHostAllocations.load() - largeBefore);
    hostalloc::largeAllocationBytes = UINT64_MAX;
    const double hostMs = 1000.0 * (wall - prediction) / steps;
    const double allocationsPerStep = static_cast<double>(hostalloc::hostAllocations.load() - allocationsBefore) / steps;
    const double bytesPerStep = static_cast<double>(hostalloc::hostBytes.load() - bytesBefore) / steps;
    // Beyond the 16 zero caches of each window, no allocation as large as a cache.
    const double largePerStep = (large - 16.0 * windows) / steps;
    figure("Cohere decoder host time per step (" + mode + ")", hostMs, "ms",
           with("goal", 1.0) + with("steps", steps) + with("tokens", static_cast<double>(tokens)) + with("wallSeconds", wall) +
               with("predictionSeconds", prediction) + ", \"goalMet\": " + (hostMs < 1.0 ? "true" : "false"));
    figure("Cohere decoder host allocations per step (" + mode + ")", allocationsPerStep, "allocations",
           with("bytesPerStep", bytesPerStep) + with("cacheBytes", static_cast<double>(cacheBytes)) +
               with("cacheSizedAllocationsPerWindow", large / windows) +
               with("cacheSizedAllocationsPerStepBeyondTheZeroCaches", largePerStep) +
               ", \"noCacheSizedCopy\": " + (largePerStep <= 0.0 ? "true" : "false"));
}

void benchCanary(const fs::path& root, int windows) {
    canary_oracle::Options options;
    options.sequenceLength = 128;
    options.next = {{13, 24}, {24, 25}, {25, 24}}; // never ends: 118 tokens per window
    const fs::path folder = root / "canary";
    canary_oracle::writeModelFolder(folder, CanaryPrecision::int4, options);
    CanaryModels models = CanaryModels::load(folder, CanaryPrecision::int4);
    for (auto* model : {&models.preprocessor, &models.encoder, &models.decoder, &models.projection})
        *model = std::const_pointer_cast<MLModel>(hostalloc::uncounted(*model));
    CanaryManager manager(models, canary_oracle::prompt());
    const std::vector<float> audio(CanaryConfig::maxSamples, 0.1f);
    manager.transcribe(audio); // warm-up

    const auto predictionSeconds = [&] {
        return models.preprocessor->predictionSeconds() + models.encoder->predictionSeconds() + models.decoder->predictionSeconds() +
               models.projection->predictionSeconds();
    };
    const double predictionBefore = predictionSeconds();
    const std::uint64_t projectionsBefore = models.projection->predictionCount();
    const auto start = Clock::now();
    for (int w = 0; w < windows; ++w) manager.transcribe(audio);
    const double wall = seconds(Clock::now() - start);
    const double prediction = predictionSeconds() - predictionBefore;
    const double tokens = static_cast<double>(models.projection->predictionCount() - projectionsBefore);
    const double hostMs = 1000.0 * (wall - prediction) / tokens;
    figure("Canary host time per generated token (L = 128)", hostMs, "ms",
           with("goal", 0.5) + with("tokens", tokens) + with("windows", windows) + with("wallSeconds", wall) +
               with("predictionSeconds", prediction) + ", \"goalMet\": " + (hostMs < 0.5 ? "true" : "false"));
}

} // namespace

int main(int argc, char** argv) {
    int windows = 8;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--windows") && i + 1 < argc) windows = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--windows N]\n", argv[0]);
            return 2;
        }
    }
    tolvek::ml::setThreadCount(1);
    const auto scratch = hostbench::makeTemporaryFolder("cohere-decode-host-bench");
    if (!scratch) return 1;
    benchCohere(*scratch, windows, true);
    benchCohere(*scratch, windows, false);
    benchCanary(*scratch, std::max(1, windows / 4));
    std::error_code ignored;
    fs::remove_all(*scratch, ignored);
    return 0;
}
