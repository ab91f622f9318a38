/*
 * Turns a recording into per-frame activity of three local speakers by feeding fixed-length sample
 * windows to a model in batches. `process` picks the window starts, packs one input array per
 * batch and passes the model's answer to `decode`, which checks its shape, normalises the class
 * scores and maps each frame's winning class to speakers. One sample window carries over from each
 * window to the next, even across batches, so overlapping samples are read from the source once. A
 * `Diagnostics` object gathers counts from both methods and feeds the log lines alone, not the
 * result.
 */
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"

#include "platform/ml/MLMultiArray.h"
#include "platform/text/FloatText.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Utils/ProfilingLog.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kelvane {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

using Clock = std::chrono::steady_clock;
// Caps the windows per prediction; the last batch takes what is left, so 70 windows run as 32, 32
// and 6.
constexpr int64_t kBatchLimit = 32;
// Must equal the number of entries in `powerset()`, because decoded class indices are clamped to
// this size before they index that table.
constexpr size_t kPowersetSize = 8;
constexpr std::array<double, 9> kHistogramThresholds = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

using tolvek::text::formatted;

} // namespace

// Counters that only feed the summary lines of a run.
struct OfflineSegmentationProcessor::Diagnostics {
    std::array<int64_t, kPowersetSize> classCounts{};
    std::array<double, kPowersetSize> classProbabilities{};
    std::array<int64_t, kHistogramThresholds.size()> histogram{};
    int64_t frames = 0;
    int64_t speechFrames = 0; // frames whose winning class has a speaker
    // The minimum starts at 1 and the maximum at 0 so that the first probability replaces both;
    // they mean nothing while `speechFrames` is 0.
    double winningSum = 0.0, winningMin = 1.0, winningMax = 0.0;
    double emptyClassOnSpeech = 0.0;
    int64_t maskSpeechFrames = 0;
    double fillMs = 0.0, predictionMs = 0.0;
    int64_t windows = 0;
};

// The position in the table is the model's class index, so the order must match the model's
// output. The table is built on the first call and the returned reference stays valid from then
// on.
const std::array<std::vector<int>, 8>& OfflineSegmentationProcessor::powerset() {
    static const std::array<std::vector<int>, 8> table = {std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

// Works on one model output without touching the processor's state. `windowStarts` are sample
// positions, used here for the chunk offsets and the window count, while `firstChunkIndex` lets
// chunk numbers run on from earlier batches.
OfflineSegmentationProcessor::DecodedBatch OfflineSegmentationProcessor::decode(const tolvek::ml::MLFeatureProvider& output,
                                                                                const std::vector<int64_t>& windowStarts,
                                                                                int64_t firstChunkIndex,
                                                                                const OfflineDiarizerConfig& config,
                                                                                Diagnostics* diagnostics) const {
    // Gives nothing both for a name the output lacks and for a value that is not a multi-array, so
    // the lookups below can simply try the next name.
    auto arrayOf = [&](const std::string& name) -> std::optional<MLMultiArray> {
        const auto value = output.featureValue(name);
        return value ? value->multiArrayValue() : std::nullopt;
    };
    auto array = arrayOf("segments");
    if (!array) array = arrayOf("log_probs");
    auto names = output.featureNames();
    // Any other output is looked for in ascending name order, so the choice never depends
    // on how the runtime happens to list them.
    std::sort(names.begin(), names.end());
    for (size_t i = 0; !array && i < names.size(); ++i) array = arrayOf(names[i]);
    if (!array) {
        std::string available = "[";
        for (size_t i = 0; i < names.size(); ++i) available += (i ? ", \"" : "\"") + names[i] + "\"";
        throw OfflineDiarizationError::processingFailed(
            "Segmentation model missing expected multiarray output. Available: " + available + "]");
    }

    // Only the last two dimensions are fixed as frames and classes; a leading third one is the
    // window count, and rank 2 stands for a single window. Sizes below 1 are refused because the
    // frame count is a divisor below and each row needs a class 0.
    const auto& shape = array->shape();
    if ((shape.size() != 2 && shape.size() != 3) || shape[shape.size() - 1] < 1 || shape[shape.size() - 2] < 1) {
        throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + tolvek::ml::shapeText(shape));
    }
    const int64_t windows = shape.size() == 3 ? shape[0] : 1;
    const int64_t frames = shape[shape.size() - 2];
    const int64_t classes = shape[shape.size() - 1];
    // Every window of the batch is read from the output, so it must hold exactly as many.
    if (windows != static_cast<int64_t>(windowStarts.size())) {
        throw OfflineDiarizationError::processingFailed("Segmentation output " + tolvek::ml::shapeText(shape) + " holds " +
                                                        std::to_string(windows) + " windows for a batch of " +
                                                        std::to_string(windowStarts.size()));
    }
    // Extra classes are logged but do not stop the run: they still take part in the normalisation,
    // and a winner beyond index 7 is decoded as class 7, all three speakers.
    if (classes > static_cast<int64_t>(kPowersetSize)) {
        logger.error("Segmentation model returned " + std::to_string(classes) + " classes but only " + std::to_string(kPowersetSize) +
                     " powerset entries available");
    }
    const std::vector<float> values = array->toFloats(); // honours the output's element type and strides

    DecodedBatch batch;
    batch.frames = frames;
    // Frames share the window evenly: a 10 s window with 500 frames gives 0.02 s per frame.
    batch.frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(frames);
    const float onset = config.segmentation.speechOnsetThreshold;
    const auto K = static_cast<size_t>(classes);
    std::vector<float> probabilities(K);
    for (int64_t b = 0; b < windows; ++b) {
        SegmentationChunk chunk;
        chunk.chunkIndex = firstChunkIndex + b;
        chunk.chunkOffsetSeconds =
            static_cast<double>(windowStarts[static_cast<size_t>(b)]) / static_cast<double>(config.segmentation.sampleRate);
        chunk.frameDuration = batch.frameDuration;
        chunk.logProbs.reserve(static_cast<size_t>(frames));
        chunk.speakerWeights.reserve(static_cast<size_t>(frames));
        for (int64_t f = 0; f < frames; ++f) {
            const float* row = values.data() + static_cast<size_t>((b * frames + f) * classes);
            // The strict comparison keeps the lowest class on a tie. NaN never compares greater,
            // so a row of only NaN stays at class 0, which has no speaker.
            size_t winner = 0;
            float best = -std::numeric_limits<float>::infinity();
            for (size_t k = 0; k < K; ++k) {
                if (row[k] > best) {
                    best = row[k];
                    winner = k;
                }
            }
            // Subtracting the log of the summed exponentials makes the row's probabilities add up
            // to 1, whether the model gave raw scores or log probabilities. For two classes scored
            // 0 and 0 the sum term is ln 2, about 0.693, so each gets probability 0.5.
            const float lse = VDSPOperations::logSumExp(row, K);
            std::vector<float> logp(K);
            for (size_t k = 0; k < K; ++k) {
                logp[k] = row[k] - lse;
                probabilities[k] = std::exp(logp[k]);
            }
            chunk.logProbs.push_back(std::move(logp));
            const size_t decoded = std::min(winner, kPowersetSize - 1);
            // The weights are hard 0 or 1 values from the winning class, not probabilities: class
            // 4 gives {1, 1, 0} even if it won narrowly.
            std::vector<float> weights(3, 0.0f);
            for (int speaker : powerset()[decoded]) weights[static_cast<size_t>(speaker)] = 1.0f;
            chunk.speakerWeights.push_back(std::move(weights));

            // The frame's results are already stored at this point, so leaving here skips the
            // statistics alone.
            if (!diagnostics) continue;
            Diagnostics& d = *diagnostics;
            ++d.frames;
            ++d.classCounts[decoded];
            for (size_t k = 0; k < K && k < kPowersetSize; ++k) d.classProbabilities[k] += probabilities[k];
            if (!powerset()[decoded].empty()) {
                const double w = decoded < K ? probabilities[decoded] : 0.0;
                ++d.speechFrames;
                d.winningSum += w;
                d.winningMin = std::min(d.winningMin, w);
                d.winningMax = std::max(d.winningMax, w);
                for (size_t h = 0; h < kHistogramThresholds.size(); ++h) {
                    if (w >= kHistogramThresholds[h]) ++d.histogram[h];
                }
                d.emptyClassOnSpeech += probabilities[0];
            }
            // Speech is measured as everything outside class 0, independent of the winner. With
            // class 0 winning at 0.4 and the rest sharing 0.6, an onset of 0.5 counts the frame
            // here although its speaker weights are all zero. The clamp absorbs rounding.
            const float speech = std::min(std::max(1.0f - probabilities[0], 0.0f), 1.0f);
            if (speech >= onset) ++d.maskSpeechFrames;
        }
        batch.chunks.push_back(std::move(chunk));
    }
    return batch;
}

// Throws for an empty recording; an exception from a real prediction or from `decode` also leaves
// this method, so no partial output is returned. The handler sees each chunk after it has been
// added to the output.
SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const tolvek::ml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler) {
    const int64_t total = audioSource.sampleCount();
    if (total < 1) throw OfflineDiarizationError::noSpeechDetected();
    const int64_t W = config.samplesPerWindow();
    const int64_t S = config.samplesPerStep();
    logger.debug("Offline segmentation: chunkSize=" + std::to_string(W) + ", stepSize=" + std::to_string(S) +
                 ", totalSamples=" + std::to_string(total));

    Diagnostics diagnostics;
    // Lives outside the batch loop so that the first window of a batch can reuse the samples of
    // the last window of the batch before.
    std::vector<float> window(static_cast<size_t>(W), 0.0f);
    const auto windowSize = static_cast<size_t>(W);

    // One prediction on a zeroed window before the timed work, its result dropped. A failure here
    // is only logged, because the batches below do not depend on it.
    try {
        auto warmup = memoryOptimizer->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(W), {1, 1, W},
                                                       MLMultiArrayDataType::float32);
        reset(warmup, 0.0);
        segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", MLFeatureValue(warmup)}}));
    } catch (const std::exception& error) {
        logger.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }

    SegmentationOutput output;
    output.numSpeakers = 3;
    bool handlerActive = static_cast<bool>(chunkHandler);
    int64_t chunkIndex = 0;
    int64_t lastFilled = -1; // start of the window last built in `window`
    int64_t nextStart = 0;
    bool firstBatch = true;
    for (;;) {
        TaskCancellation::check();
        std::vector<int64_t> starts;
        // A window is taken for every start inside the recording, even if it runs past the end.
        // With 200000 samples, a window of 160000 and a step of 80000, the starts are 0, 80000 and
        // 160000, and the last window holds 40000 samples followed by zeros.
        for (int64_t start = nextStart; start < total && static_cast<int64_t>(starts.size()) < kBatchLimit; start += S) {
            starts.push_back(start);
        }
        // An empty list after the first batch is the normal end of the loop.
        if (starts.empty()) {
            if (firstBatch) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
            break;
        }
        firstBatch = false;
        // Continues one step after the last start taken, so the spacing stays even across batches
        // and the shift below still applies.
        nextStart = starts.back() + S;
        const auto n = static_cast<int64_t>(starts.size());

        const auto fillStarted = Clock::now();
        // The name carries both batch size and window length, so a smaller last batch asks for its
        // buffer under a different name than a full one.
        auto input = memoryOptimizer->getPooledBuffer("offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(W),
                                                      {n, 1, W}, MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t start = starts[static_cast<size_t>(i)];
            // With a window of 10 and a step of 4, going from start 0 to 4 moves samples 4 to 9 to
            // the front and reads only 10 to 13 behind them. The move needs `memmove` since source
            // and target can overlap.
            if (lastFilled >= 0 && start == lastFilled + S && S < W) {
                // The next window overlaps the last one: shift it and read only the new tail.
                std::memmove(window.data(), window.data() + S, (windowSize - static_cast<size_t>(S)) * sizeof(float));
                const int64_t tailStart = start + W - S;
                // Clearing the tail first leaves silence, not stale samples, wherever the
                // recording ends. `count` is zero or negative once the whole tail lies past the
                // end, and then nothing is read.
                std::fill(window.end() - S, window.end(), 0.0f);
                const int64_t count = std::min(S, total - tailStart);
                if (count > 0) audioSource.copySamples(window.data() + (W - S), tailStart, count);
            } else {
                // Full build for the first window, and for every window when the step is at least
                // the window length and nothing overlaps.
                std::fill(window.begin(), window.end(), 0.0f);
                const int64_t count = std::min(W, total - start);
                if (count > 0) audioSource.copySamples(window.data(), start, count);
            }
            lastFilled = start;
            // Window i occupies the W values from i * W of the [n, 1, W] input, the same order in
            // which `decode` pairs output windows with `starts`.
            memoryOptimizer->optimizedCopy(window, input, i * W, false);
        }
        diagnostics.fillMs += std::chrono::duration<double, std::milli>(Clock::now() - fillStarted).count();

        TaskCancellation::check();
        const auto predictionStarted = Clock::now();
        const auto result = segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", MLFeatureValue(input)}}));
        diagnostics.predictionMs += std::chrono::duration<double, std::milli>(Clock::now() - predictionStarted).count();
        diagnostics.windows += n;

        // `chunkIndex` is still the index of this batch's first window here; it advances only in
        // the loop below, once per decoded chunk.
        auto batch = decode(*result, starts, chunkIndex, config, &diagnostics);
        // Each batch overwrites both values, so the output keeps those of the last one for all
        // windows.
        output.numFrames = batch.frames;
        output.frameDuration = batch.frameDuration;
        for (auto& chunk : batch.chunks) {
            output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
            output.logProbs.push_back(chunk.logProbs);
            output.speakerWeights.push_back(chunk.speakerWeights);
            // The flag is tested first, so the handler is not called again after it has answered
            // `stop`, while the chunks keep being collected.
            if (handlerActive && chunkHandler(chunk) == SegmentationChunkContinuation::stop) handlerActive = false;
            if (chunk.chunkIndex == 0) {
                std::vector<int64_t> counts(3, 0);
                for (const auto& row : chunk.speakerWeights) {
                    for (size_t s = 0; s < 3; ++s) counts[s] += row[s] >= config.segmentation.speechOnsetThreshold ? 1 : 0;
                }
                logger.debug("Chunk 0 speaker frame counts: " + tolvek::ml::shapeText(counts));
            }
            ++chunkIndex;
        }
    }
    output.numChunks = chunkIndex;

    const Diagnostics& d = diagnostics;
    if (d.frames > 0) {
        const auto N = static_cast<double>(d.frames);
        logger.debug("Segmentation histogram: speechFrames=" + std::to_string(d.frames - d.classCounts[0]) +
                     " totalFrames=" + std::to_string(d.frames) +
                     " speechRatio=" + formatted("%.3f", static_cast<double>(d.frames - d.classCounts[0]) / N) +
                     " avgNonSpeechProb=" + formatted("%.3f", d.classProbabilities[0] / N));
    }
    // Counts frames per window, so where windows overlap the same moment is counted more than
    // once; the ratio and seconds logged below are over window time, not recording time.
    const int64_t gridFrames = output.numChunks * output.numFrames;
    if (gridFrames > 0) {
        logger.debug("Segmentation mask speech frames = " + std::to_string(d.maskSpeechFrames) + " / " + std::to_string(gridFrames) +
                     " (ratio=" + formatted("%.3f", static_cast<double>(d.maskSpeechFrames) / static_cast<double>(gridFrames)) +
                     ", speechSeconds\u2248" + formatted("%.1f", output.frameDuration * static_cast<double>(d.maskSpeechFrames)) +
                     "s)");
    }
    // Guards the averages against division by zero and keeps the start values of minimum and
    // maximum out of the log.
    if (d.speechFrames > 0) {
        const auto k = static_cast<double>(d.speechFrames);
        logger.debug("Winning speaker probability stats: count=" + std::to_string(d.speechFrames) +
                     ", avg=" + formatted("%.3f", d.winningSum / k) + ", min=" + formatted("%.3f", d.winningMin) +
                     ", max=" + formatted("%.3f", d.winningMax));
        std::string buckets;
        for (size_t h = 0; h < kHistogramThresholds.size(); ++h) {
            buckets += (h ? ", " : "") + std::string("\u2265") + formatted("%.3f", kHistogramThresholds[h]) + ":" +
                       std::to_string(d.histogram[h]);
        }
        logger.debug("Winning probability distribution " + buckets);
        logger.debug("Empty-class probability on speech frames: avg=" + formatted("%.3f", d.emptyClassOnSpeech / k));
    }
    if (d.windows > 0) {
        // Preparation covers filling the input arrays and prediction covers the model call; the
        // warmup and the decoding are in neither.
        const auto w = static_cast<double>(d.windows);
        const std::string line = "Segmentation timings: windows=" + std::to_string(d.windows) +
                                 " prepareTotal=" + formatted("%.2f", d.fillMs) + "ms (perWindow=" + formatted("%.4f", d.fillMs / w) +
                                 "ms) predictionTotal=" + formatted("%.2f", d.predictionMs) +
                                 "ms (perWindow=" + formatted("%.4f", d.predictionMs / w) + "ms)";
        logger.debug(line);
        emitProfileLog(line);
    }
    return output;
}

void OfflineSegmentationProcessor::emitProfileLog(const std::string& message) {
    static const AppLogger profilingLogger("OfflineSegmentation");
    emitDiarizerProfileLog(message, profilingLogger);
}

} // namespace kelvane
