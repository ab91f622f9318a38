// The multilingual Nemotron recognizer's own work (everything but the models' predictions) on
// one hour of oracle audio in 560 ms chunks, with generated models at the real model's input
// and output shapes (mel [1, 128, 65], caches [1, 24, 56, 1024] and [1, 24, 1024, 8] passed
// in and out or kept in the encoder's state, "encoder_proj" [1, 7, 640], decoder state
// [2, 1, 640]) and one thread for the model runtime. Four modes: the per-frame decode and the
// speculative blank decode, each with the explicit-cache and the stateful encoder.
//
// Host time is wall time minus the summed prediction time of the models; it includes the copy
// of the encoder's state that every stateful chunk takes so that a failed chunk can be undone.
// The audio arrives 560 ms at a time (one chunk per call, so no next chunk is ever buffered
// and every prediction runs on the calling thread). Prints one JSON line per figure: host time
// as a share of the audio duration (goal: under 3 %) and per chunk, and the host time of the
// last 1,000 chunks over that of the first 1,000. Run it on one core (taskset -c N).
//
//   MultilingualHostBench [--minutes N] [--seed N]
#include "HostBenchSupport.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/Threading.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/speech/ASR/Parakeet/support/NemotronMultilingualOracleModels.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace oracle = kelvane::multilingual_oracle;
using kelvane::SharedNemotronMultilingualModels;
using kelvane::StreamingNemotronMultilingualAsrManager;

double predictionSeconds(const SharedNemotronMultilingualModels& m) {
    double total = 0;
    for (const auto* model : {&m.encoder, &m.decoder, &m.joint, &m.decoderJoint, &m.decoderJointArgmax, &m.decoderJointNoEncProj,
                              &m.jointNoEncProjBatched})
        if (*model) total += (*model)->predictionSeconds();
    return total;
}

// A script of frame codes, mostly silence, with words of every kind.
std::vector<int> script(std::size_t frames, unsigned seed) {
    std::vector<int> codes;
    unsigned state = seed * 2654435761u + 7;
    for (std::size_t i = 0; i < frames; ++i) {
        state = state * 1103515245u + 12345u;
        const int pick = static_cast<int>((state >> 16) % 16);
        codes.push_back(pick < 8 ? 0 : pick == 12 ? 5 : pick % 8 == 4 ? 2 : pick % 8);
    }
    return codes;
}

void runMode(const SharedNemotronMultilingualModels& models, bool speculative, bool stateful, const std::vector<int>& codes,
             std::size_t chunks) {
    if (speculative) ::unsetenv("KELVANE_ENABLE_SMART_SPECULATIVE");
    else ::setenv("KELVANE_ENABLE_SMART_SPECULATIVE", "0", 1);
    SharedNemotronMultilingualModels set = models;
    if (stateful) {
        set.encoder = oracle::statefulEncoder(models.encoder);
        set.encoderIsStateful = true;
    }
    StreamingNemotronMultilingualAsrManager recognizer;
    recognizer.loadFromShared(set);
    std::size_t transcriptBytes = 0;
    recognizer.setPartialCallback([&](const std::string& transcript) { transcriptBytes = transcript.size(); });
    constexpr std::size_t chunkSamples = 8960;
    std::vector<double> chunkHost;
    chunkHost.reserve(chunks);
    double wallTotal = 0, predictionTotal = 0;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const std::vector<float> audio = oracle::render(std::vector<int>(codes.begin() + static_cast<std::ptrdiff_t>(chunk * 7),
                                                                         codes.begin() + static_cast<std::ptrdiff_t>(chunk * 7 + 7)));
        const double predictedBefore = predictionSeconds(set);
        const auto start = Clock::now();
        recognizer.process(std::span<const float>(audio.data(), chunkSamples));
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double predicted = predictionSeconds(set) - predictedBefore;
        wallTotal += wall;
        predictionTotal += predicted;
        chunkHost.push_back(wall - predicted);
    }
    const std::string transcript = recognizer.finish();
    const std::string mode =
        std::string(speculative ? "speculative" : "per-frame") + ", " + (stateful ? "stateful" : "explicit caches");
    kelvane::hostbench::reportHostTime("multilingual560", mode, wallTotal, predictionTotal, static_cast<double>(chunks) * 0.56,
                                       static_cast<int>(recognizer.processedChunks()), 560, chunkHost, 3.0);
    kelvane::hostbench::figure("multilingual560 transcript length (" + mode + ")", static_cast<double>(transcript.size()), "bytes",
                               kelvane::hostbench::with("lastPartialBytes", static_cast<double>(transcriptBytes)));
}

} // namespace

int main(int argc, char** argv) {
    const auto options = kelvane::hostbench::parseOptions(argc, argv, "MultilingualHostBench", 43);
    if (!options) return 2;
    tolvek::ml::setThreadCount(1);
    const auto scratch = kelvane::hostbench::makeTemporaryFolder("multilingual-host-bench");
    if (!scratch) return 1;
    const fs::path folder = *scratch / "latin" / "560ms";
    oracle::writeVariant(folder, {.batched = true, .realCaches = true});
    const SharedNemotronMultilingualModels models = StreamingNemotronMultilingualAsrManager::preloadShared(folder);

    const auto chunks = static_cast<std::size_t>(options->minutes * 60.0 / 0.56);
    const std::vector<int> codes = script(chunks * 7, options->seed);
    for (const bool speculative : {false, true})
        for (const bool stateful : {false, true}) runMode(models, speculative, stateful, codes, chunks);
    std::error_code ignored;
    fs::remove_all(*scratch, ignored);
    return 0;
}
