/*
 * Splits long audio into overlapping chunks on a 1280-sample frame grid, decodes them in parallel
 * and joins the tokens into one result. Control runs from layout to chunk starts to plans, then
 * through a worker pool into one result slot per plan, and last through merging, repair and
 * assembly. The layout and planning methods are const and depend on the source's samples and the
 * constructor's settings, so equal inputs give equal plans. The dispatch in process shares a
 * free-worker list, a first error and a progress counter between tasks, each guarded by a mutex
 * while tasks run.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/WindowGeometry.h"

#include "platform/dispatch/WorkerPool.h"
#include "platform/ml/Threading.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/TokenProcessing.h"
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/TaskCancellation.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

namespace kelvane {

namespace {

using tdt::frameSamples;
using tdt::windowSamples;
constexpr std::int64_t melHop = ASRConstants::melHopSize;
// Applied when starts are moved towards silence, where a late start could otherwise leave the seam
// too little common audio; the regular grid takes its overlap from strideSamples alone.
constexpr std::int64_t minimumOverlapSamples = 7680; // 6 frames, 0.48 s

// The upper median: the element at n / 2 of the sorted values.
double upperMedian(std::vector<double> values) {
    // Sorts its own copy, so the caller's energies keep their order. The list must not be empty;
    // both callers check first that the search found a candidate, which implies at least one
    // energy. For 1, 2, 3, 4 the result is 3.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A possible chunk start on the frame grid with the mean square around it. The energy is a power,
// not an RMS, so a limit of 0.05 of the median means about 0.22 of its amplitude.
struct Candidate {
    std::int64_t position = 0;
    double energy = 0;
};

} // namespace

// The source must not be null, as its length is read at once. That read goes through the member,
// not the moved-from parameter, and so relies on sampleSource_ being declared before
// totalSamples_.
ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, double overlapSeconds,
                               std::int64_t melContextSamples, int noMelWarmupPrefixFrames)
    : sampleSource_(std::move(sampleSource)), totalSamples_(sampleSource_->sampleCount()), overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples), noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {
    // strideSamples later casts this product to a 64-bit integer, which is undefined for NaN,
    // infinity or values out of range. The limit lies just under 2^53, below which a double holds
    // every whole number exactly.
    const double overlap = overlapSeconds * ASRConstants::sampleRate;
    if (!std::isfinite(overlap) || std::fabs(overlap) >= 9.0e15 ||
        !std::isfinite(overlapSeconds / ASRConstants::secondsPerEncoderFrame))
        throw ASRError::processingFailed("Invalid chunk overlap: " + std::to_string(overlapSeconds) + " s");
}

std::vector<float> ChunkProcessor::read(std::int64_t start, std::int64_t end) const {
    // A reversed range must be clamped before the cast, since a negative length would turn into a
    // huge unsigned size.
    std::vector<float> samples(static_cast<std::size_t>(std::max<std::int64_t>(end - start, 0)), 0.0f);
    if (!samples.empty()) sampleSource_->copySamples(samples.data(), start, static_cast<std::int64_t>(samples.size()));
    return samples;
}

// Reads the range from the source again on every call, so searches that test many positions pay
// for overlapping reads. An empty range yields 0 and therefore counts as silence.
double ChunkProcessor::meanSquare(std::int64_t start, std::int64_t end) const {
    const auto samples = read(start, end);
    if (samples.empty()) return 0;
    double sum = 0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    return sum / static_cast<double>(samples.size());
}

// The result is a whole number of frames and at least one, so loops that step by it advance. With
// a 2 s overlap and a chunk of 238080 samples, the overlap is 32000 (25 frames) and the stride
// 206080 (161 frames).
std::int64_t ChunkProcessor::strideSamples(std::int64_t chunkSamples) const {
    const auto overlapByTime = static_cast<std::int64_t>(overlapSeconds_ * ASRConstants::sampleRate);
    // Capping the overlap at half a chunk keeps a long configured overlap from shrinking the
    // stride towards zero.
    std::int64_t overlap = std::min(chunkSamples / 2, overlapByTime);
    overlap = overlap / frameSamples * frameSamples;
    std::int64_t stride = chunkSamples - overlap;
    if (stride <= frameSamples) stride = frameSamples;
    return stride / frameSamples * frameSamples;
}

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const {
    ChunkLayout layout;
    layout.melContextSamples = melChunkContext ? melContextSamples_ : 0;
    // The context is read in addition to the chunk, so it is taken out of the window here,
    // together with one mel hop, to let both fit the model input.
    const std::int64_t raw = windowSamples - melHop - layout.melContextSamples;
    layout.chunkSamples = std::max(raw, frameSamples) / frameSamples * frameSamples;
    layout.strideSamples = strideSamples(layout.chunkSamples);
    // Mel context and warm-up prefix exclude each other: the prefix needs v3 with context off. An
    // unknown model version compares unequal to v3 and gets no prefix.
    layout.warmupPrefixSamples = (!melChunkContext && modelVersion == AsrModelVersion::v3)
                                     ? static_cast<std::int64_t>(noMelWarmupPrefixFrames_) * frameSamples
                                     : 0;
    return layout;
}

// Blocks are counted back from the end, not laid on the frame grid, so the result differs from the
// total by a multiple of 1280: with 10000 samples and a silent last block, it is 8720 if the block
// before is loud enough.
std::int64_t ChunkProcessor::speechEndSamples() const {
    if (totalSamples_ < 1) return totalSamples_;
    for (std::int64_t end = totalSamples_;;) {
        const std::int64_t begin = std::max<std::int64_t>(end - frameSamples, 0);
        if (std::sqrt(meanSquare(begin, end)) >= 0.0005) return end;
        // The block just tested began at sample 0, so the whole source is quiet. Returning the
        // total means nothing is trimmed, instead of everything.
        if (end <= frameSamples) return totalSamples_;
        end = begin;
    }
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t strideSamples) const {
    std::vector<ChunkStartDecision> starts{{0, false}};
    // A stride of zero would never reach the total, hence the check on it. For 500000 samples and
    // a stride of 206080 the starts are 0, 206080 and 412160.
    for (std::int64_t k = 1; strideSamples > 0 && k * strideSamples < totalSamples_; ++k) starts.push_back({k * strideSamples, false});
    return starts;
}

// Looks at ten blocks of 20 ms from the start. One block reaching an RMS of 0.003 is enough to ask
// for the prefix; it is refused when all ten are quiet, and a source that ends within them counts
// as needing it.
bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t start) const {
    for (std::int64_t offset = 0; offset < 3200; offset += 320) {
        if (start + offset >= totalSamples_) return true;
        const std::int64_t length = std::min<std::int64_t>(320, totalSamples_ - (start + offset));
        if (std::sqrt(meanSquare(start + offset, start + offset + length)) >= 0.003) return true;
    }
    return false;
}

float ChunkProcessor::boundaryEnergyScore(std::int64_t center, std::int64_t halfWindowSamples) const {
    return static_cast<float>(
        meanSquare(std::max<std::int64_t>(center - halfWindowSamples, 0), std::min(center + halfWindowSamples, totalSamples_)));
}

// Targets stay on the regular stride grid while each start may move around its target, so shifts
// do not add up over a long source. There is one start per target below the total, plus the one at
// 0. The stride must be positive or the loop would not end.
std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(std::int64_t chunkSamples,
                                                                                          std::int64_t strideSamples,
                                                                                          bool canUseWarmupPrefix) const {
    const std::int64_t T = totalSamples_;
    std::vector<ChunkStartDecision> starts{{0, false}};
    if (strideSamples >= T) return starts;

    std::int64_t previous = 0;
    for (std::int64_t target = strideSamples;;) {
        // The latest start that still leaves 6 frames in common with the previous chunk, measured
        // without a prefix. For a previous start of 0 and a chunk of 238080 this is 230400, frame
        // 180; a target at frame 161 is thus searched from frame 111 to 180, not 211.
        const std::int64_t latest = previous + chunkSamples - minimumOverlapSamples;
        const std::int64_t targetFrame = target / frameSamples;
        const std::int64_t lastFrame = (T - 1) / frameSamples;
        // The fallback when no silence is found: the target rounded down to a frame, at least one
        // frame past the previous start, with the overlap limit taking precedence over both.
        const std::int64_t regular = std::min(latest, std::max(targetFrame * frameSamples, previous + frameSamples));

        // The quietest frame boundary within `radius` frames of the target, with the
        // energies of all candidates.
        const auto search = [&](std::int64_t radius, std::vector<double>& energies) {
            std::optional<Candidate> quietest;
            for (std::int64_t f = std::max<std::int64_t>(1, targetFrame - radius); f <= std::min(targetFrame + radius, lastFrame);
                 ++f) {
                const std::int64_t p = f * frameSamples;
                if (p <= previous || p > latest) continue;
                // Measures one frame on either side of the boundary, so a cut is favoured where
                // the audio is quiet both before and after it.
                const double energy = meanSquare(std::max<std::int64_t>(p - frameSamples, 0), std::min(p + frameSamples, T));
                energies.push_back(energy);
                // The strict comparison keeps the earliest of equally quiet boundaries.
                if (!quietest || energy < quietest->energy) quietest = Candidate{p, energy};
            }
            return quietest;
        };

        std::int64_t start = regular;
        bool useWarmupPrefix = false;
        bool accepted = false;
        std::vector<double> wide;
        // The wide search covers 50 frames, 4 s, on each side and accepts only a clear pause: with
        // a median of 0.001 the quietest boundary may have at most 0.00005. A median of 0 means at
        // least half the candidates are pure zeros, so a zero boundary is accepted.
        if (const auto quietest = search(50, wide)) {
            const double median = upperMedian(wide);
            if ((median > 0 && quietest->energy <= 0.05 * median) || (median <= 0 && quietest->energy <= 0)) {
                accepted = true;
                start = quietest->position;
                if (canUseWarmupPrefix) {
                    useWarmupPrefix = shouldUseWarmupPrefix(start);
                    // An earlier start also pulls forward the limit for the next one. If both the
                    // regular start and that new limit lie in audio above 0.8 of the median, the
                    // shift is given up and the chunk starts at the regular place without a
                    // prefix. The check is skipped when the limit is already past the end of the
                    // source.
                    if (median > 0 && useWarmupPrefix && start < regular && start + chunkSamples - minimumOverlapSamples < T) {
                        const double y = boundaryEnergyScore(regular, frameSamples);
                        const double z = boundaryEnergyScore(start + chunkSamples - minimumOverlapSamples, frameSamples);
                        if (y > 0.8 * median && z > 0.8 * median) {
                            start = regular;
                            useWarmupPrefix = false;
                        }
                    }
                }
            }
        }
        // Without a clear pause, a weaker dip of at most 0.35 of the median is still taken, but
        // only within 6 frames, so that a doubtful gain does not move the start far. These starts
        // get no prefix.
        if (!accepted) {
            std::vector<double> narrow;
            const auto quietest = search(6, narrow);
            start = regular;
            if (quietest) {
                const double median = upperMedian(narrow);
                if ((median > 0 && quietest->energy <= 0.35 * median) || (median <= 0 && quietest->energy <= 0))
                    start = quietest->position;
            }
            useWarmupPrefix = false;
        }
        // For chunks no longer than the minimum overlap, the limit falls at or before the previous
        // start. Stepping by the stride keeps the starts increasing; a start equal to the total
        // ends the planning loop.
        if (start <= previous) start = std::min(T, previous + strideSamples);
        starts.push_back({start, useWarmupPrefix});

        target += strideSamples;
        if (target >= T) return starts;
        previous = start;
    }
}

std::vector<ChunkProcessor::ChunkPlan> ChunkProcessor::planChunks(bool melChunkContext,
                                                                  std::optional<AsrModelVersion> modelVersion) const {
    const ChunkLayout layout = chunkLayout(melChunkContext, modelVersion);
    const bool silenceAligned = (!melChunkContext && modelVersion == AsrModelVersion::v3) || layout.warmupPrefixSamples >= 1;
    const auto starts = silenceAligned
                            ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples >= 1)
                            : regularChunkStarts(layout.strideSamples);
    // The speech end is computed just for the versions that trim, because finding it reads audio
    // backwards from the end.
    const bool trimming = modelVersion == AsrModelVersion::v3 || modelVersion == AsrModelVersion::tdtJa;
    return planChunks(layout, starts, trimming, trimming ? speechEndSamples() : totalSamples_);
}

// The list of starts must not be empty. It is a proposal: planning stops early once a chunk
// reaches the end of the source, as with 235000 samples, where a first chunk of 238080 makes a
// second start at 206080 needless.
std::vector<ChunkProcessor::ChunkPlan> ChunkProcessor::planChunks(const ChunkLayout& layout,
                                                                  const std::vector<ChunkStartDecision>& starts, bool trimming,
                                                                  std::int64_t speechEnd) const {
    std::vector<ChunkPlan> plan;
    ChunkStartDecision decision = starts.front();
    for (int k = 0; decision.start < totalSamples_; ++k) {
        const std::int64_t s = decision.start;
        // The first chunk has nothing before it to warm up on, and a prefix is cut so that it does
        // not reach before sample 0.
        const std::int64_t prefix = (k > 0 && decision.useWarmupPrefix) ? std::min(s, layout.warmupPrefixSamples) : 0;
        const auto item = planChunk(layout, k, s, prefix, trimming, speechEnd);
        if (!item) break;
        plan.push_back(*item);
        if (item->isLastChunk) break;
        const std::size_t next = static_cast<std::size_t>(k) + 1;
        // A start moved forward in time or a chunk shortened by its prefix can leave audio after
        // the last listed start, so further chunks follow at the regular stride.
        decision = next < starts.size() ? starts[next] : ChunkStartDecision{s + layout.strideSamples, false};
    }
    return plan;
}

std::optional<ChunkProcessor::ChunkPlan> ChunkProcessor::planChunk(const ChunkLayout& layout, int index, std::int64_t s,
                                                                   std::int64_t prefix, bool trimming, std::int64_t speechEnd) const {
    const std::int64_t T = totalSamples_;
    const std::int64_t chunk = layout.chunkSamples;
    // The final chunk reaches back so that it fills the model window.
    if (trimming && s > 0 && s + std::max(chunk - prefix, frameSamples) >= T) {
        // The room left in the chunk is filled with earlier audio in whole frames. With a chunk of
        // 238080, a start at 412160 and speech up to the end at 500000, 87840 samples remain, 117
        // frames are spare, the prefix becomes 149760 and reading begins at 262400.
        const std::int64_t remaining = std::min(T, speechEnd) - s;
        if (remaining > 0) {
            const std::int64_t spare = (chunk - remaining) / frameSamples;
            if (spare >= 1) prefix = std::max(prefix, std::min(spare * frameSamples, s / frameSamples * frameSamples));
        }
    }
    // The prefix is paid for out of the chunk's own length, so that prefix and new audio together
    // still fit the window; at least one frame of new audio is kept.
    const std::int64_t nominalEnd = s + std::max(chunk - prefix, frameSamples);
    std::int64_t end = std::min(nominalEnd, T);
    if (trimming && nominalEnd >= T && speechEnd < end) end = speechEnd;
    // A start at or after the end of speech has nothing to decode, and the empty result stops the
    // planning loop.
    if (s >= end) return std::nullopt;

    ChunkPlan item;
    item.index = index;
    item.nominalStart = s;
    // A prefix already supplies the audio before the start, so context is added just to later
    // chunks that have none.
    item.contextSamples = (prefix < 1 && index > 0) ? layout.melContextSamples : 0;
    item.readStart = s - std::max(prefix, item.contextSamples);
    item.end = end;
    // Frames are numbered from the first sample read, context frame included, so the
    // chunk's global frame offset is where the read starts.
    item.chunkStart = item.readStart;
    item.isLastChunk = nominalEnd >= T;
    // The prefix repeats audio the previous chunks cover. In the example above, the window begins
    // at global frame 205 and the marker is frame 322, the nominal start.
    if (prefix > 0) item.emitAfterFrame = static_cast<int>(s / frameSamples);
    // The share of the source covered so far, such as 238080 of 500000, or 0.476. The last chunk
    // carries none, so the handler gets no final fraction from the dispatch.
    if (!item.isLastChunk) item.progress = std::clamp(static_cast<double>(std::min(nominalEnd, T)) / static_cast<double>(T), 0.0, 1.0);
    return item;
}

std::optional<std::vector<ChunkToken>> chunkTokens(const WindowInferenceResult& result) {
    const TdtHypothesis& hypothesis = result.hypothesis;
    // An empty hypothesis is a normal outcome for silence, so it is answered before the lengths
    // are compared and does not raise the misalignment error.
    if (hypothesis.ySequence.empty() || result.encoderSequenceLength == 0) return std::vector<ChunkToken>{};
    const std::size_t count = hypothesis.ySequence.size();
    if (hypothesis.timestamps.size() != count || hypothesis.tokenConfidences.size() != count) return std::nullopt;
    const bool durationsFit = hypothesis.tokenDurations.size() == count;
    std::vector<ChunkToken> tokens;
    tokens.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i],
                          durationsFit ? hypothesis.tokenDurations[i] : 0});
    return tokens;
}

// The decoder state is made anew for each chunk, so no chunk depends on another's outcome and they
// may run in any order.
std::vector<ChunkToken> ChunkProcessor::decodeChunk(WindowRecognizer& worker, const ChunkPlan& chunk, int decoderLayers,
                                                    std::optional<Language> language, std::int64_t paddedSamples) const {
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    std::vector<float> samples = read(chunk.readStart, chunk.end);
    if (samples.empty()) return {};
    // Taken before padding, as the recognizer is told the true length. A read from 262400 to
    // 500000 has 237600 samples, which round up to 186 frames.
    const auto length = static_cast<std::int64_t>(samples.size());
    if (length < paddedSamples) samples.resize(static_cast<std::size_t>(paddedSamples), 0.0f);
    // Frames of real audio after the context, counted from the samples read: the zeros
    // that fill the window are never decoded.
    const auto actualAudioFrames =
        static_cast<int>(std::ceil(static_cast<double>(length - chunk.contextSamples) / static_cast<double>(frameSamples)));

    TdtWindowOptions options;
    options.contextFrameAdjustment = static_cast<int>(chunk.contextSamples / frameSamples);
    options.isLastChunk = chunk.isLastChunk;
    options.globalFrameOffset = static_cast<int>(chunk.chunkStart / frameSamples);
    options.language = language;
    options.emitTokensAfterGlobalFrame = chunk.emitAfterFrame;
    // A prefix counts as real audio, not context, so the context adjustment is 0 and decoding is
    // asked to begin at the window's first frame; the marker above then decides which tokens are
    // kept.
    if (chunk.emitAfterFrame) options.initialTimeIndexOverride = 0;
    const auto result = worker.executeMLInferenceWithTimings(samples, static_cast<int>(length), actualAudioFrames, state, options);
    auto tokens = chunkTokens(result);
    if (!tokens) throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    return std::move(*tokens);
}

ASRResult ChunkProcessor::process(AsrManager& primary, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language) const {
    const ASRConfig& config = primary.config();
    const auto models = primary.asrModels();

    // The pool: the primary and clones sharing its loaded models.
    std::vector<std::shared_ptr<AsrManager>> clones;
    // Holds plain pointers, so the clones vector must outlive every decode. When no models are
    // loaded there is nothing to share and the primary works alone.
    std::vector<AsrManager*> workers{&primary};
    for (int i = 1; models && i < std::max(1, config.parallelChunkConcurrency()); ++i) {
        clones.push_back(AsrManager::create(config, *models));
        workers.push_back(clones.back().get());
    }
    logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(workers.size()));

    const std::optional<AsrModelVersion> version = models ? std::optional(models->version) : std::nullopt;
    const int decoderLayers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;
    if (config.dualDecodeArbitration() && !config.melChunkContext() && version == AsrModelVersion::v3)
        return processWithDualDecodeArbitration(*workers.front(), *primary.vocabulary(), config.sampleRate(), decoderLayers,
                                                static_cast<int>(windowSamples), version, startTime, progressHandler, language);

    const std::vector<ChunkPlan> plan = planChunks(config.melChunkContext(), version);
    // Sized before dispatch, so each task writes its own slot without a lock and the merge sees
    // chunk order whatever order the tasks finish in.
    std::vector<std::vector<ChunkToken>> results(plan.size());

    // Bookkeeping of the dispatch: free workers (taken from the front, returned at the
    // back), the first error, and progress reported in increasing order.
    std::mutex mutex;
    std::deque<std::size_t> freeWorkers;
    for (std::size_t w = 0; w < workers.size(); ++w) freeWorkers.push_back(w);
    std::exception_ptr firstError;
    std::mutex progressMutex;
    std::size_t reported = 0;

    tolvek::dispatch::CancellationToken group;
    // The caller's tokens are collected here and installed again inside each task. The group token
    // is added so that one failed chunk can stop its siblings without cancelling the caller's own
    // work.
    std::vector<TaskCancellation::Token> tokens = TaskCancellation::current();
    tokens.push_back(group);
    // Chunks decoded side by side share the cores: each spreading its products over all of
    // them would keep twice as many threads busy as there are cores.
    const int sideBySide = static_cast<int>(std::min(workers.size(), plan.size()));
    const auto decodeOne = [&](std::size_t k) {
        TaskCancellation::Scope scope(tokens);
        const tolvek::ml::ThreadShare share(sideBySide);
        std::size_t worker = 0;
        try {
            TaskCancellation::check();
            {
                std::lock_guard lock(mutex);
                worker = freeWorkers.front();
                freeWorkers.pop_front();
            }
            if (progressHandler) {
                // Chunks start in any order; their fractions are reported once each, in
                // chunk order, up to this one.
                std::lock_guard lock(progressMutex);
                // If chunk 2 starts first, it reports the fractions of chunks 0, 1 and 2, and the
                // other two then report nothing. The handler runs under the lock, so its calls
                // never overlap.
                for (; reported <= k; ++reported)
                    if (plan[reported].progress) progressHandler(*plan[reported].progress);
            }
            results[k] = decodeChunk(*workers[worker], plan[k], decoderLayers, language);
        } catch (...) {
            std::lock_guard lock(mutex);
            // Cancelling the group makes other chunks fail too; keeping the first error stops
            // those follow-up cancellations from hiding the cause.
            if (!firstError) firstError = std::current_exception();
            freeWorkers.push_back(worker);
            group.cancel(); // running decodes stop at their next step
            throw;
        }
        std::lock_guard lock(mutex);
        freeWorkers.push_back(worker);
    };
    try {
        // The second argument matches the number of workers, since decodeOne takes one from the
        // free list without testing whether it is empty.
        tolvek::dispatch::WorkerPool::shared().parallelFor(plan.size(), workers.size(), decodeOne);
    } catch (...) {
        // An exception that no chunk recorded came from the dispatch itself and is passed on;
        // otherwise the recorded one is thrown below.
        if (!firstError) throw;
    }
    if (firstError) std::rethrow_exception(firstError);

    std::vector<ChunkToken> merged;
    // A single chunk has no seams and needs just its timestamps put in order. An empty plan leaves
    // the token list empty, and a result is still assembled.
    if (results.size() == 1) {
        merged = enforceMonotonicTimestamps(std::move(results.front()));
    } else if (results.size() > 1) {
        const auto vocabulary = primary.vocabulary();
        const auto safe = spliceSafeTokenIds(*vocabulary);
        const auto variants = caseVariantCanonicalIds(*vocabulary);
        const SpliceSafeSet* safeSet = safe ? &*safe : nullptr;
        merged = results.front();
        // Folds from left to right: the text merged so far is the left side of every seam, so
        // chunks must be taken in source order.
        for (std::size_t k = 1; k < results.size(); ++k)
            merged = mergeChunks(merged, results[k], safeSet, variants ? &*variants : nullptr);
        merged = collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(merged)), *vocabulary);
        // Repair looks at gaps between neighbouring tokens and so needs at least two. It borrows
        // the primary, which is free again because the parallel loop has ended.
        if (merged.size() > 1 && config.seamGapRepair())
            merged = repairSeamGaps(std::move(merged), primary, decoderLayers, static_cast<int>(windowSamples),
                                    config.seamGapRepairMinGapSeconds(), adaptiveSpeechRmsThreshold(), safeSet, *vocabulary, language);
    }

    return assembleResult(merged, *primary.vocabulary(), config.sampleRate(), startTime);
}

ASRResult ChunkProcessor::assembleResult(const std::vector<ChunkToken>& tokens, const TokenVocabulary& vocabulary, int sampleRate,
                                         std::chrono::steady_clock::time_point startTime) const {
    const ChunkTokenColumns columns(tokens);
    // Measured before the text and timings are built, so their cost is not part of the reported
    // time.
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    // The recognizer's own logger: its confidence warning reads as the manager's.
    static const AppLogger managerLogger("ASR");
    ASRResult result;
    result.text = TokenProcessing::convertTokensToText(vocabulary, columns.ids);
    result.tokenTimings =
        TokenProcessing::createTokenTimings(vocabulary, columns.ids, columns.timestamps, columns.confidences, columns.durations);
    // Needs the finished text, because a blank transcript is one of the inputs to the confidence.
    result.confidence = TokenProcessing::calculateConfidence(
        static_cast<int>(columns.ids.size()), TokenProcessing::isBlankText(result.text), columns.confidences, managerLogger);
    // Counts the whole source, including any trailing silence that planning trimmed away.
    result.duration = static_cast<double>(totalSamples_) / sampleRate;
    result.processingTime = processingTime;
    return result;
}

} // namespace kelvane
