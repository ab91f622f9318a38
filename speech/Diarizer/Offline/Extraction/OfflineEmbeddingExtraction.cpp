// The extraction loop of OfflineEmbeddingExtractor: windows arrive from segmentation,
// are batched through the FBANK model, every local speaker's mask goes through the
// embedding model, and the embeddings are batched through the PLDA projection.

#include "platform/dispatch/WorkerPool.h"
#include "platform/text/FloatText.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Extraction/WeightInterpolation.h"
#include "speech/Diarizer/Offline/Utils/Cosine.h"
#include "speech/Shared/ArrayAudioSampleSource.h"
#include "speech/Shared/Elapsed.h"
#include "speech/Shared/TaskCancellation.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

namespace kelvane {

using tolvek::ml::MLMultiArray;

namespace {

using Clock = std::chrono::steady_clock;

using tolvek::text::formatted;

} // namespace

// The state of one extraction call.
class EmbeddingExtractionRun {
public:
    // Extractor and source are held by reference and must outlive the run. The window buffer is
    // allocated once and refilled for each window.
    EmbeddingExtractionRun(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source)
        : x_(extractor), source_(source), totalSamples_(source.sampleCount()),
          window_(static_cast<size_t>(extractor.windowSamples()), 0.0f) {}

    // Drains the stream, then flushes the partly filled batches. The FBANK flush has to come first
    // because it can add embeddings to the PLDA batch. With a batch limit of 32, 70 usable windows
    // make two full FBANK batches and a last one of 6. The results are moved out, so an instance
    // serves one call.
    std::vector<TimedEmbedding> run(SegmentationChunkStream& stream) {
        warmUp();
        while (auto chunk = stream.next()) {
            TaskCancellation::check();
            addChunk(*chunk);
        }
        if (!fbankInputs_.empty()) processFbankBatch();
        if (!pldaEmbeddings_.empty()) projectPldaBatch();
        logSummary();
        return std::move(results_);
    }

private:
    // What a window still needs once its FBANK features exist. It owns a copy of the speaker
    // weights because the chunk itself is gone by the time the batch runs.
    struct BatchInfo {
        int64_t chunkIndex;
        double chunkOffsetSeconds;
        double frameDuration;
        std::vector<std::vector<float>> speakerWeights;
    };
    // The last mask of a local speaker that got an embedding of its own; masks that reused one are
    // not stored.
    struct Cached {
        std::vector<float> mask;
        size_t job = 0; // the job of this batch that computes the embedding
    };

    // Sends one placeholder input through both models before real windows arrive and discards the
    // output. A standard exception is logged and the run goes on, since nothing later depends on
    // this result.
    void warmUp() {
        try {
            const auto features = x_.runFbankModel(
                x_.memoryOptimizer->createAlignedArray(x_.fbankInputShape, tolvek::ml::MLMultiArrayDataType::float32));
            x_.runEmbeddingModel(features, x_.prepareWeightsInput(std::vector<float>(static_cast<size_t>(x_.weightFrameCount), 0.0f)));
        } catch (const std::exception& error) {
            x_.logger.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
        }
    }

    void addChunk(const SegmentationChunk& chunk) {
        const auto frames = chunk.speakerWeights.size();
        if (frames == 0) return;
        const auto& config = x_.config;
        // The fallback spreads the configured window length over the frames: 10 s over 500 frames
        // gives 0.02 s each. The early return above keeps the divisor from being zero.
        const double frameDuration =
            chunk.frameDuration > 0 ? chunk.frameDuration : config.segmentation.windowDurationSeconds / static_cast<double>(frames);
        // A non-finite offset is replaced as if windows lay end to end: index 3 with 10 s windows
        // starts at 30 s.
        const double offset = std::isfinite(chunk.chunkOffsetSeconds)
                                  ? chunk.chunkOffsetSeconds
                                  : config.segmentation.windowDurationSeconds * static_cast<double>(chunk.chunkIndex);
        // The position is compared as a double before the cast, because converting an out-of-range
        // double to int64_t is undefined. At 16000 Hz an offset of 2.5 s becomes sample 40000;
        // negative positions become 0.
        const double position = std::round(offset * static_cast<double>(config.segmentation.sampleRate));
        int64_t start = 0;
        if (position >= static_cast<double>(totalSamples_)) {
            start = totalSamples_;
        } else if (position > 0) {
            start = static_cast<int64_t>(position);
        }
        const int64_t end = std::min<int64_t>(totalSamples_, start + static_cast<int64_t>(window_.size()));
        // A window that starts at or past the end of the recording has no audio, so it yields no
        // embeddings and is not counted.
        if (end <= start) return;
        // The buffer still holds the previous window. With 160000-sample windows, a last one that
        // has 60000 samples left must see zeros in the other 100000.
        std::fill(window_.begin(), window_.end(), 0.0f);
        source_.copySamples(window_.data(), start, end - start);
        fbankInputs_.push_back(x_.prepareFbankInput(window_.data(), end - start));
        ++windows_;
        // Pushed together with the FBANK input so that index i means the same window in both
        // vectors. The repaired offset and frame duration are stored, not the raw ones.
        infos_.push_back({chunk.chunkIndex, offset, frameDuration, chunk.speakerWeights});
        if (static_cast<int64_t>(fbankInputs_.size()) == x_.modelBatchLimit) processFbankBatch();
    }

    // Works in three passes: plan jobs for every speaker of every window, compute the embeddings
    // in parallel, then finish the jobs in planning order. This keeps the results in arrival order
    // whichever computation ends first.
    void processFbankBatch() {
        const auto started = Clock::now();
        const auto outputs = runFbankHalves();
        fbankMs_ += millisecondsSince(started);
        ++fbankBatches_;
        // Features are matched to windows by index alone, so a differing count would pair masks
        // with the wrong audio.
        if (outputs.size() != infos_.size()) {
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(outputs.size()) + " vs " + std::to_string(infos_.size()) +
                                                            ")");
        }
        // The planned jobs point into infos_ and outputs, so neither may change or go away until
        // jobs_ is cleared.
        for (size_t i = 0; i < infos_.size(); ++i) planChunk(infos_[i], outputs[i]);
        computeEmbeddings();
        for (auto& job : jobs_) finishJob(job);
        // Cached entries hold indexes into jobs_. Once it is emptied they would refer to jobs of
        // the next batch, which is why the cache is cleared along with it.
        jobs_.clear();
        // Reuse never crosses an FBANK batch boundary.
        if (x_.config.embedding.skipStrategy.kind == EmbeddingSkipStrategy::Kind::maskSimilarity) cache_.clear();
        fbankInputs_.clear();
        infos_.clear();
    }

    // The batch's windows in two halves side by side (each window's features depend on that
    // window alone): a window's FBANK model keeps few cores busy.
    std::vector<MLMultiArray> runFbankHalves() {
        // The first half takes the odd window: 5 inputs split into 3 and 2. A single window skips
        // the split.
        const size_t count = fbankInputs_.size(), half = (count + 1) / 2;
        if (count < 2) return x_.runFbankBatch(fbankInputs_);
        std::vector<MLMultiArray> parts[2] = {{fbankInputs_.begin(), fbankInputs_.begin() + static_cast<std::ptrdiff_t>(half)},
                                              {fbankInputs_.begin() + static_cast<std::ptrdiff_t>(half), fbankInputs_.end()}};
        std::vector<MLMultiArray> outputs[2];
        twoAtATime(2, [&](size_t part) { outputs[part] = x_.runFbankBatch(parts[part]); });
        // Appending the second half after the first restores window order, which the caller's
        // index matching needs.
        outputs[0].insert(outputs[0].end(), outputs[1].begin(), outputs[1].end());
        return std::move(outputs[0]);
    }

    // One local speaker of one window, in arrival order. Which masks reuse an earlier
    // embedding depends on the masks alone, so every decision is made here and only the
    // embeddings themselves are computed afterwards, two at a time.
    struct Job {
        // Points into infos_, as features points into the batch's outputs; both are valid only
        // while that batch is being processed.
        const BatchInfo* info = nullptr;
        size_t speaker = 0;
        OfflineEmbeddingExtractor::ChosenMask chosen;
        const MLMultiArray* features = nullptr;
        MLMultiArray weights;
        std::optional<size_t> reuses; // the index of the job whose embedding this one takes
        // Stays empty for a job that reuses another's; finishJob looks up the source job instead.
        std::vector<float> embedding;
    };

    void planChunk(const BatchInfo& info, const MLMultiArray& features) {
        const auto frames = static_cast<int64_t>(info.speakerWeights.size());
        const auto speakers = frames > 0 ? info.speakerWeights.front().size() : 0;
        if (frames == 0 || speakers == 0) return;
        for (size_t k = 0; k < speakers; ++k) planSpeaker(info, features, k);
        // Counts every local speaker examined, including those whose mask turns out empty, as the
        // divisor for the mask preparation time.
        maskEvaluations_ += static_cast<int64_t>(speakers);
    }

    // Turns one speaker's activity into a job, or into nothing when no mask can be chosen or the
    // resampled mask has no weight. Runs on the calling thread, so the cache, the counters and
    // jobs_ need no lock.
    void planSpeaker(const BatchInfo& info, const MLMultiArray& features, size_t k) {
        const auto& config = x_.config;
        auto started = Clock::now();
        auto chosen = OfflineEmbeddingExtractor::chooseMask(info.speakerWeights, k, info.frameDuration, config);
        maskPrepMs_ += millisecondsSince(started);
        if (!chosen) {
            ++emptyMasks_;
            return;
        }
        if (chosen->fallback) ++fallbackMasks_;

        started = Clock::now();
        const auto frames = static_cast<int64_t>(chosen->mask.size());
        std::vector<float> weights;
        // The embedding model expects weightFrameCount weights, so a mask of another length is
        // resampled to that count first.
        if (frames == x_.weightFrameCount) {
            weights = chosen->mask;
        } else {
            weights = interpolation(frames).interpolate(chosen->mask);
        }
        float weightSum = 0.0f;
        for (float w : weights) weightSum += w;
        resampleMs_ += millisecondsSince(started);
        // Tested after resampling, on the weights the model would receive. The negated comparison
        // also rejects a NaN sum, which `weightSum <= 0` would let through.
        if (weights.empty() || !(weightSum > 0.0f)) {
            ++emptyMasks_;
            return;
        }

        Job job;
        job.info = &info;
        job.speaker = k;
        job.features = &features;
        const auto& skip = config.embedding.skipStrategy;
        auto cached = cache_.find(k);
        // Compares the masks before resampling, against the last mask computed for the same
        // speaker column. A reuse leaves the cache entry alone: if B reuses A, then C is compared
        // with A and not B. Small changes therefore cannot add up unnoticed, and reuses always
        // names a job with its own embedding.
        if (skip.kind == EmbeddingSkipStrategy::Kind::maskSimilarity && cached != cache_.end() &&
            cosineSimilarity(chosen->mask, cached->second.mask) >= skip.threshold) {
            job.reuses = cached->second.job;
            ++reused_;
        } else {
            job.weights = x_.prepareWeightsInput(weights);
            // jobs_.size() is the index this job receives from the push_back below: with 4 jobs
            // planned, 4 is stored. No job may be added in between.
            if (skip.kind == EmbeddingSkipStrategy::Kind::maskSimilarity) cache_[k] = {chosen->mask, jobs_.size()};
        }
        // Moved last, because the comparison and the cache entry above still read the mask.
        job.chosen = std::move(*chosen);
        jobs_.push_back(std::move(job));
    }

    void computeEmbeddings() {
        const auto started = Clock::now();
        // Each call writes only its own job's embedding and jobs_ does not grow here, so two
        // threads can work without a lock. Reusing jobs are skipped, as their source may not be
        // computed yet.
        twoAtATime(jobs_.size(), [&](size_t i) {
            Job& job = jobs_[i];
            if (!job.reuses) job.embedding = x_.runEmbeddingModel(*job.features, job.weights);
        });
        embeddingMs_ += millisecondsSince(started);
    }

    // body(i) for i in [0, count), on this thread and one of the pool's, each under the
    // caller's cancellation.
    static void twoAtATime(size_t count, const std::function<void(size_t)>& body) {
        const auto tokens = TaskCancellation::current();
        tolvek::dispatch::WorkerPool::shared().parallelFor(count, 2, [&](size_t i) {
            TaskCancellation::Scope scope(tokens);
            body(i);
        });
    }

    void finishJob(Job& job) {
        const BatchInfo& info = *job.info;
        const auto& chosen = job.chosen;
        // Copied, not moved, because later jobs may take the same embedding.
        std::vector<float> embedding = job.reuses ? jobs_[*job.reuses].embedding : job.embedding;
        ++valid_;
        activeFrameSum_ += chosen.sum;
        TimedEmbedding pending;
        pending.chunkIndex = info.chunkIndex;
        pending.speakerIndex = static_cast<int64_t>(job.speaker);
        pending.startFrame = chosen.startFrame;
        pending.endFrame = chosen.endFrame;
        pending.frameWeights = chosen.mask;
        // With a window at 30 s, 0.02 s frames and active frames 10 to 49, the span runs from 30.2
        // s to 31.0 s; the added 1 includes the last frame.
        pending.startTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(chosen.startFrame);
        pending.endTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(chosen.endFrame + 1);
        // The PLDA batch needs its own copy, taken before the embedding is moved into the pending
        // entry. Both vectors grow together and are matched by index.
        pldaEmbeddings_.push_back(embedding);
        pending.embedding256 = std::move(embedding);
        pending_.push_back(std::move(pending));
        // PLDA batches fill independently of FBANK batches, so a partly filled one carries over to
        // the next windows.
        if (static_cast<int64_t>(pldaEmbeddings_.size()) == x_.modelBatchLimit) projectPldaBatch();
    }

    // Builds the coefficients once per mask length. The returned reference stays valid when other
    // lengths are added, since std::map does not move its elements.
    const WeightInterpolation::InterpolationCoefficients& interpolation(int64_t frames) {
        auto it = interpolations_.find(frames);
        if (it == interpolations_.end()) {
            it = interpolations_.emplace(frames, WeightInterpolation::InterpolationCoefficients(frames, x_.weightFrameCount)).first;
        }
        return it->second;
    }

    void projectPldaBatch() {
        const auto started = Clock::now();
        auto rho = x_.pldaTransform.transform(pldaEmbeddings_);
        pldaMs_ += millisecondsSince(started);
        ++pldaBatches_;
        // Projections are matched to pending embeddings by position, so a wrong count stops the
        // run before any of them is attached.
        if (rho.size() != pending_.size()) {
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pending_.size()) + ", got " + std::to_string(rho.size()) +
                                                            ")");
        }
        // Embeddings enter results_ only here, once their projection is attached, and in the order
        // they were finished.
        for (size_t i = 0; i < pending_.size(); ++i) {
            pending_[i].rho128 = std::move(rho[i]);
            results_.push_back(std::move(pending_[i]));
        }
        pending_.clear();
        pldaEmbeddings_.clear();
    }

    void logSummary() const {
        if (valid_ < 1) {
            x_.logger.debug("Embedding extractor produced no valid speaker masks");
        } else {
            x_.logger.debug("Embedding masks generated: " + std::to_string(results_.size()) +
                            " (meanActiveFrames=" + formatted("%.2f", activeFrameSum_ / static_cast<double>(valid_)) +
                            ", fallbackMasks=" + std::to_string(fallbackMasks_) + ", emptyMasks=" + std::to_string(emptyMasks_) + ")");
        }
        if (windows_ < 1) return;
        // A count of zero prints 0.000 instead of dividing by it. Reused embeddings count as
        // valid, so 100 ms over 10 valid masks prints 10.000 even if 5 of them were reused.
        auto per = [](double total, int64_t count) { return formatted("%.3f", count < 1 ? 0.0 : total / static_cast<double>(count)); };
        std::string line = "Embedding timings: fbankTotal=" + formatted("%.2f", fbankMs_) +
                           "ms (perWindow=" + per(fbankMs_, windows_) + "ms), maskPrepTotal=" + formatted("%.2f", maskPrepMs_) +
                           "ms (perEval=" + per(maskPrepMs_, maskEvaluations_) +
                           "ms), resampleTotal=" + formatted("%.2f", resampleMs_) + "ms (perValid=" + per(resampleMs_, valid_) +
                           "ms), embeddingTotal=" + formatted("%.2f", embeddingMs_) + "ms (perValid=" + per(embeddingMs_, valid_) +
                           "ms), pldaTotal=" + formatted("%.2f", pldaMs_) + "ms (perValid=" + per(pldaMs_, valid_) +
                           "ms), batches(fbank=" + std::to_string(fbankBatches_) + ", plda=" + std::to_string(pldaBatches_) + ")";
        if (reused_ > 0) line += ", skipped=" + std::to_string(reused_) + "/" + std::to_string(valid_);
        x_.logger.debug(line);
        OfflineEmbeddingExtractor::emitProfileLog(line);
    }

    const OfflineEmbeddingExtractor& x_;
    const AudioSampleSource& source_;
    const int64_t totalSamples_;
    std::vector<float> window_;
    std::vector<TimedEmbedding> results_;
    std::vector<MLMultiArray> fbankInputs_;
    std::vector<BatchInfo> infos_;
    std::vector<std::vector<float>> pldaEmbeddings_;
    std::vector<TimedEmbedding> pending_;
    // Keyed by local speaker column; filled only under the mask similarity strategy.
    std::map<size_t, Cached> cache_;
    std::vector<Job> jobs_;
    std::map<int64_t, WeightInterpolation::InterpolationCoefficients> interpolations_;
    int64_t windows_ = 0, maskEvaluations_ = 0, emptyMasks_ = 0, fallbackMasks_ = 0, valid_ = 0, reused_ = 0;
    int64_t fbankBatches_ = 0, pldaBatches_ = 0;
    double activeFrameSum_ = 0.0;
    double fbankMs_ = 0.0, maskPrepMs_ = 0.0, resampleMs_ = 0.0, embeddingMs_ = 0.0, pldaMs_ = 0.0;
};

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         SegmentationChunkStream& segmentationStream) const {
    // All mutable state lives in this temporary run object, which is why the method can be const.
    return EmbeddingExtractionRun(*this, audioSource).run(segmentationStream);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation) const {
    SegmentationChunkStream stream;
    // Queues every window before any is read. This works on one thread because yield never waits.
    for (int64_t i = 0; i < segmentation.numChunks; ++i) {
        const auto index = static_cast<size_t>(i);
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = i;
        chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[index]
                                       : config.segmentation.windowDurationSeconds * static_cast<double>(i);
        chunk.frameDuration = segmentation.frameDuration;
        if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
        chunk.speakerWeights = segmentation.speakerWeights[index];
        stream.yield(std::move(chunk));
    }
    // Must come before the extraction below: with the stream left open, next() would wait forever
    // after the last chunk.
    stream.finish();
    return extractEmbeddings(audioSource, stream);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation) const {
    // The temporary source lives until the call returns, long enough for the reference the run
    // holds.
    return extractEmbeddings(ArrayAudioSampleSource(audio), segmentation);
}

} // namespace kelvane
