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

void figure(const std::string& what, double value, const std::string& unit, const std::string& extra = {}) {
    std::printf("{\"what\": \"%s\", \"value\": %.4f, \"unit\": \"%s\"%s}\n", what.c_str(), value, unit.c_str(), extra.c_str());
    std::fflush(stdout);
}

std::string with(const char* name, double value) {
    char text[96];
    std::snprintf(text, sizeof text, ", \"%s\": %.4f", name, value);
    return text;
}

double sum(const std::vector<double>& values, std::size_t from, std::size_t count) {
    double total = 0;
    for (std::size_t k = from; k < from + count; ++k) total += values[k];
    return total;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    double minutes = 60;
    bool fused = false;
    unsigned seed = 38;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--minutes") && i + 1 < argc) minutes = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--fused")) fused = true;
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) seed = static_cast<unsigned>(std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: EouHostBench [--minutes N] [--fused] [--seed N]\n");
            return 2;
        }
    }
    tolvek::ml::setThreadCount(1);

    std::string pattern = (fs::temp_directory_path() / "eou-host-bench.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = fs::path(pattern) / "160ms";
    const StreamingChunkSize size = StreamingChunkSize::ms160;
    eou_oracle::writeModelSet(folder, size);
    StreamingEouModels models;
    models.streamingEncoder = tolvek::ml::MLModel::load(folder / ModelNames::ParakeetEOU::encoderFile);
    models.decoder = tolvek::ml::MLModel::load(folder / ModelNames::ParakeetEOU::decoderFile);
    models.joint = tolvek::ml::MLModel::load(folder / ModelNames::ParakeetEOU::jointFile);
    if (fused) models.fused = tolvek::ml::MLModel::load(folder / StreamingEouAsrManager::fusedModelFile);
    models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);
    const auto predictionSeconds = [&] {
        double total = models.streamingEncoder->predictionSeconds() + models.decoder->predictionSeconds() + models.joint->predictionSeconds();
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
    const double hostTotal = wallTotal - predictionTotal;
    const std::string mode = fused ? "fused" : "reference";
    figure("eou160 host time share of audio (" + mode + ")", 100.0 * hostTotal / audioSeconds, "%",
           with("goal", 2.0) + with("hostSeconds", hostTotal) + with("audioSeconds", audioSeconds) + with("wallSeconds", wallTotal) +
               with("predictionSeconds", predictionTotal));
    figure("eou160 host time per chunk (" + mode + ")", 1000.0 * hostTotal / std::max(recognizer.processedChunks(), 1), "ms",
           with("chunks", recognizer.processedChunks()) + with("chunkMs", 80.0));
    if (chunkHost.size() >= 2000) {
        const std::size_t n = 1000;
        const std::vector<double> first(chunkHost.begin(), chunkHost.begin() + n);
        const std::vector<double> last(chunkHost.end() - n, chunkHost.end());
        figure("eou160 host time of the last 1000 chunks over the first 1000 (" + mode + ")",
               sum(chunkHost, chunkHost.size() - n, n) / sum(chunkHost, 0, n), "ratio",
               with("goal", 1.2) + with("firstMs", 1000.0 * sum(chunkHost, 0, n)) + with("lastMs", 1000.0 * sum(chunkHost, chunkHost.size() - n, n)));
        figure("eou160 median host time per chunk, last 1000 over first 1000 (" + mode + ")", median(last) / median(first), "ratio",
               with("goal", 1.2) + with("firstMedianUs", 1e6 * median(first)) + with("lastMedianUs", 1e6 * median(last)));
    }
    figure("eou160 transcript length", static_cast<double>(transcript.size()), "bytes", with("lastPartialBytes", static_cast<double>(transcriptBytes)));
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    return 0;
}
