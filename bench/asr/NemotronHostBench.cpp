// The English Nemotron recognizer's own work (everything but the models' predictions) on one
// hour of oracle audio in 560 ms chunks, with generated models at the real model's input and
// output shapes (mel [1, 128, 65], caches [1, 24, 70, 1024] and [1, 24, 1024, 8], encoder
// width 1024, decoder state [2, 1, 640]) and one thread for the model runtime.
//
// Host time is wall time minus the summed prediction time of the models. The audio arrives
// 560 ms at a time (one chunk per call), with a partial-transcript callback set. Allocations
// are counted outside the predictions only (operator new and the aligned allocations that
// back multi-arrays), so the figures show what the recognizer itself allocates per chunk;
// chunks with a single allocation as large as the smaller cache are counted, since passing
// the caches on by reference must not copy them (the growing token lists reach that size a
// few times an hour, so the check allows 1 % of the chunks). Prints one JSON line per figure: host time as
// a share of the audio duration (goal: under 2 %), host time per chunk, the host time of
// the last 1,000 chunks over that of the first 1,000 (goal: at most 1.2) as a ratio of sums
// and of medians, and the allocations per chunk. Run it on one core (taskset -c N).
//
//   NemotronHostBench [--minutes N] [--fused] [--seed N]
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "HostAllocations.h"
#include "HostBenchSupport.h"
#include "platform/ml/Threading.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/Shared/Download/ModelNames.h"
#include "tests/speech/ASR/Parakeet/support/EouOracleModels.h"
#include "tests/speech/ASR/Parakeet/support/NemotronOracleModels.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kelvane;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLModel;
using tolvek::ml::MLState;

using hostbench::figure;
using hostbench::sum;
using hostbench::with;

} // namespace

int main(int argc, char** argv) {
    const auto options = hostbench::parseOptions(argc, argv, "NemotronHostBench", 39);
    if (!options) return 2;
    const double minutes = options->minutes;
    const bool fused = options->fused;
    const unsigned seed = options->seed;
    tolvek::ml::setThreadCount(1);

    const auto scratch = hostbench::makeTemporaryFolder("nemotron-host-bench");
    if (!scratch) return 1;
    const fs::path root = *scratch;
    const fs::path folder = root / "560ms";
    const nemotron_oracle::Geometry geometry = nemotron_oracle::real();
    nemotron_oracle::writeModelSet(folder, geometry);
    StreamingNemotronModels models;
    models.encoder = hostalloc::uncounted(MLModel::load(folder / ModelNames::NemotronStreaming::encoderInt8File));
    models.decoder = hostalloc::uncounted(MLModel::load(folder / ModelNames::NemotronStreaming::decoderFile));
    models.joint = hostalloc::uncounted(MLModel::load(folder / ModelNames::NemotronStreaming::jointFile));
    if (fused) models.decoderJoint = hostalloc::uncounted(MLModel::load(folder / ModelNames::NemotronStreaming::decoderJointFile));
    models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::NemotronStreaming::tokenizer);
    const auto predictionSeconds = [&] {
        double total = models.encoder->predictionSeconds() + models.decoder->predictionSeconds() + models.joint->predictionSeconds();
        return models.decoderJoint ? total + models.decoderJoint->predictionSeconds() : total;
    };

    StreamingNemotronAsrManager recognizer(std::nullopt, NemotronChunkSize::ms560);
    recognizer.setConfig(NemotronStreamingConfig(folder / ModelNames::NemotronStreaming::metadata));
    recognizer.loadModels(models);
    std::size_t transcriptBytes = 0;
    recognizer.setPartialCallback([&](const std::string& transcript) { transcriptBytes = transcript.size(); });

    const int slotsPerChunk = geometry.slotsPerChunk();
    const int chunks = static_cast<int>(minutes * 60.0 * 1000.0 / geometry.chunkMs);
    const auto codes = eou_oracle::randomScript(chunks * slotsPerChunk, seed);
    const auto format = *AudioFormat::floatNonInterleaved(16000);
    AudioPCMBuffer buffer(format, static_cast<std::size_t>(geometry.chunkSamples()));
    buffer.setFrameLength(static_cast<std::size_t>(geometry.chunkSamples()));

    std::vector<double> chunkHost;
    std::vector<double> chunkAllocations;
    chunkHost.reserve(static_cast<std::size_t>(chunks));
    chunkAllocations.reserve(static_cast<std::size_t>(chunks));
    double wallTotal = 0, predictionTotal = 0;
    std::uint64_t largestPerChunk = 0, bytesTotal = 0;
    // The smaller of the two caches.
    std::uint64_t cacheBytes = 4;
    for (const std::int64_t d : geometry.cacheTimeShape) cacheBytes *= static_cast<std::uint64_t>(d);
    int cacheSizedChunks = 0;
    for (int chunk = 0; chunk < chunks; ++chunk) {
        for (int slot = 0; slot < slotsPerChunk; ++slot)
            eou_oracle::renderSlot(codes[static_cast<std::size_t>(chunk * slotsPerChunk + slot)],
                                   buffer.floatChannelData(0) + slot * eou_oracle::slotSamples);
        const double predictedBefore = predictionSeconds();
        hostalloc::largestHostAllocation = 0;
        const std::uint64_t allocationsBefore = hostalloc::hostAllocations.load(), bytesBefore = hostalloc::hostBytes.load();
        const auto start = Clock::now();
        recognizer.appendAudio(buffer);
        recognizer.processBufferedAudio();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double predicted = predictionSeconds() - predictedBefore;
        wallTotal += wall;
        predictionTotal += predicted;
        chunkHost.push_back(wall - predicted);
        chunkAllocations.push_back(static_cast<double>(hostalloc::hostAllocations.load() - allocationsBefore));
        bytesTotal += hostalloc::hostBytes.load() - bytesBefore;
        largestPerChunk = std::max<std::uint64_t>(largestPerChunk, hostalloc::largestHostAllocation.load());
        if (hostalloc::largestHostAllocation.load() >= cacheBytes) ++cacheSizedChunks;
    }
    const std::string transcript = recognizer.finish();

    const double audioSeconds = static_cast<double>(chunks) * geometry.chunkMs / 1000.0;
    const std::string mode = fused ? "fused" : "separate";
    hostbench::reportHostTime("nemotron560", mode, wallTotal, predictionTotal, audioSeconds, recognizer.processedChunks(),
                              geometry.chunkMs, chunkHost);
    const bool noCacheCopy = cacheSizedChunks * 100 < chunks;
    figure("nemotron560 host allocations per chunk (" + mode + ")", sum(chunkAllocations, 0, chunkAllocations.size()) / chunks,
           "allocations",
           with("maxPerChunk", *std::max_element(chunkAllocations.begin(), chunkAllocations.end())) +
               with("bytesPerChunk", static_cast<double>(bytesTotal) / chunks));
    figure("nemotron560 chunks with a cache-sized host allocation (" + mode + ")", cacheSizedChunks, "chunks",
           with("chunks", chunks) + with("smallerCacheBytes", static_cast<double>(cacheBytes)) +
               with("largestHostAllocationBytes", static_cast<double>(largestPerChunk)) +
               ", \"noCacheSizedCopyPerChunk\": " + (noCacheCopy ? "true" : "false"));
    figure("nemotron560 transcript length", static_cast<double>(transcript.size()), "bytes",
           with("lastPartialBytes", static_cast<double>(transcriptBytes)));
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return noCacheCopy ? 0 : 1;
}
