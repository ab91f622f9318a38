// The end-of-utterance recognizer's own work (everything but the models' predictions) on one
// hour of oracle audio through the 160 ms variant, with the oracle models at the real model's
// input and output shapes (caches [17, 1, 70, 512] and [17, 1, 512, 8], pre-encode cache
// [1, 128, 16], decoder state [1, 1, 640]) and one thread for the model runtime.
//
// Host time is wall time minus the summed prediction time of the models. The audio arrives
// 80 ms at a time (one chunk per call), with a partial-transcript callback set, as a live
// caller would use it. Prints one JSON line per figure: the host time as a share of the
// audio duration (goal: under 2 %), host time per chunk, and the host time of the last
// 1,000 chunks over that of the first 1,000 (goal: at most 1.2, i.e. no work that grows with
// the transcript), as a ratio of sums and of medians.
//
//   EouHostBench [--minutes N] [--fused] [--seed N]
#include "HostBenchSupport.h"
#include "platform/ml/Threading.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/Shared/Download/ModelNames.h"
#include "tests/speech/ASR/Parakeet/support/EouOracleModels.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kelvane;

using hostbench::figure;
using hostbench::sum;
using hostbench::with;

} // namespace

int main(int argc, char** argv) {
    const auto options = hostbench::parseOptions(argc, argv, "EouHostBench", 38);
    if (!options) return 2;
    const double minutes = options->minutes;
    const bool fused = options->fused;
    const unsigned seed = options->seed;
    tolvek::ml::setThreadCount(1);

    const auto scratch = hostbench::makeTemporaryFolder("eou-host-bench");
    if (!scratch) return 1;
    const fs::path root = *scratch;
    const fs::path folder = root / "160ms";
    const StreamingChunkSize size = StreamingChunkSize::ms160;
    eou_oracle::writeModelSet(folder, size);
    StreamingEouModels models;
    models.streamingEncoder = tolvek::ml::MLModel::load(folder / ModelNames::ParakeetEOU::encoderFile);
    models.decoder = tolvek::ml::MLModel::load(folder / ModelNames::ParakeetEOU::decoderFile);
    models.joint = tolvek::ml::MLModel::load(folder / ModelNames::ParakeetEOU::jointFile);
    if (fused) models.fused = tolvek::ml::MLModel::load(folder / StreamingEouAsrManager::fusedModelFile);
    models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);
    const auto predictionSeconds = [&] {
        double total =
            models.streamingEncoder->predictionSeconds() + models.decoder->predictionSeconds() + models.joint->predictionSeconds();
        return models.fused ? total + models.fused->predictionSeconds() : total;
    };

    StreamingEouAsrManager recognizer({}, size, 1280);
    recognizer.loadModels(models);
    std::size_t transcriptBytes = 0;
    recognizer.setPartialCallback([&](const std::string& transcript) { transcriptBytes = transcript.size(); });

    const int slots = static_cast<int>(minutes * 60.0 * 1000.0 / eou_oracle::slotMs);
    const auto codes = eou_oracle::randomScript(slots, seed);
    const auto format = *AudioFormat::floatNonInterleaved(16000);
    AudioPCMBuffer buffer(format, eou_oracle::slotSamples);
    buffer.setFrameLength(eou_oracle::slotSamples);

    // Host seconds of every call that decoded one chunk.
    std::vector<double> chunkHost;
    chunkHost.reserve(static_cast<std::size_t>(slots));
    double wallTotal = 0, predictionTotal = 0;
    for (int slot = 0; slot < slots; ++slot) {
        eou_oracle::renderSlot(codes[static_cast<std::size_t>(slot)], buffer.floatChannelData(0));
        const int before = recognizer.processedChunks();
        const double predictedBefore = predictionSeconds();
        const auto start = Clock::now();
        recognizer.appendAudio(buffer);
        recognizer.processBufferedAudio();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double predicted = predictionSeconds() - predictedBefore;
        wallTotal += wall;
        predictionTotal += predicted;
        if (recognizer.processedChunks() == before + 1) chunkHost.push_back(wall - predicted);
    }
    const auto start = Clock::now();
    const double predictedBefore = predictionSeconds();
    const std::string transcript = recognizer.finish();
    wallTotal += std::chrono::duration<double>(Clock::now() - start).count();
    predictionTotal += predictionSeconds() - predictedBefore;

    const double audioSeconds = static_cast<double>(slots) * eou_oracle::slotMs / 1000.0;
    const std::string mode = fused ? "fused" : "reference";
    hostbench::reportHostTime("eou160", mode, wallTotal, predictionTotal, audioSeconds, recognizer.processedChunks(), 80.0, chunkHost);
    figure("eou160 transcript length", static_cast<double>(transcript.size()), "bytes",
           with("lastPartialBytes", static_cast<double>(transcriptBytes)));
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
