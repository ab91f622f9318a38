/*
 * Cuts incoming audio into fixed chunks and turns each into tokens: samples collect in
 * audioBuffer_, runChunkLoopLocked copies a chunk out, and processChunk takes it through the
 * silence gate, mel, encoder and decoder before committing. When a whole further chunk is waiting,
 * its encoder run can go to a worker while the current chunk is decoded, and the result is kept
 * for the next call. operationMutex_ serialises process and finish, while bufferMutex_ guards only
 * the buffer, so append need not wait for a running chunk. A chunk that fails before its commit is
 * rolled back from a snapshot, and its audio stays buffered.
 */
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingArrays.h"
#include "speech/Shared/TaskCancellation.h"

#include "platform/dispatch/WorkerPool.h"
#include "platform/text/AsciiText.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <utility>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLPredictionOptions;

// What a chunk may change, taken before it starts; a failed chunk puts it back. Arrays are
// replaced, never written in place (loop-back outputs get no output backings), so holding
// the references is a snapshot. The encoder's own state is the exception: it is copied.
struct StreamingNemotronMultilingualAsrManager::Snapshot {
    MLMultiArray cacheChannel, cacheTime, cacheLen, melCache, prefetchedEncoded, prefetchedEncoderProj, hState, cState;
    bool encoderStateSaved = false; // encoderStateBefore_ holds the state to go back to
    std::int32_t lastToken = 0;
    // restore cuts the two lists back to these lengths, which is enough as long as a chunk only
    // appends to them.
    std::size_t tokenCount = 0, timingCount = 0;
    std::optional<std::string> language;
    std::int64_t specTotal = 0, specAllBlank = 0, specHit = 0;
    std::int64_t absoluteFrameBase = 0, chunkCount = 0, vadSkipCount = 0, vadLow = 0, processedChunks = 0;
};

// The next chunk's encoder output, the caches after it and the mel cache after it.
struct StreamingNemotronMultilingualAsrManager::PrefetchResult {
    // encoderProj may be empty; if the encoder leaves out any of its other outputs, no result is
    // made at all.
    MLMultiArray encoded, encoderProj, cacheChannel, cacheTime, cacheLen, melCache;
};

namespace {

// A steady clock, so stage times stay right when the system clock is set.
std::uint64_t nowNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool quiet(std::span<const float> samples, float threshold) {
    if (samples.empty()) return true;
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size()))) < threshold;
}

// On unless the variable is "0", "false" or "no" in any letter case, so an empty value leaves it
// on. It is looked up again for each decoded chunk, unlike the silence gate settings.
bool speculativeAllowed() {
    const char* value = std::getenv("KELVANE_ENABLE_SMART_SPECULATIVE");
    if (!value) return true;
    const std::string lowered = tolvek::text::lowercased(value);
    return lowered != "0" && lowered != "false" && lowered != "no";
}

// Values the prefetch works on; it touches nothing of the recognizer.
struct PrefetchInputs {
    std::vector<float> samples;
    MLMultiArray cacheChannel, cacheTime, cacheLen, melCache;
    const NemotronMelExtractor* extractor = nullptr; // the recognizer's second extractor, used by nothing else meanwhile
    std::shared_ptr<const MLModel> encoder;
    std::int32_t promptId = 0;
    std::int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
    float threshold = 0;
};

} // namespace

// --- Audio in ---

void StreamingNemotronMultilingualAsrManager::append(std::span<const float> samples) {
    std::lock_guard buffer(bufferMutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingNemotronMultilingualAsrManager::append(const AudioPCMBuffer& buffer) { append(audioConverter_.resampleBuffer(buffer)); }

// Callers hold operationMutex_. One way to decode is enough: any of the three combined models, or
// the separate decoder and joint as a pair.
void StreamingNemotronMultilingualAsrManager::requireReadyLocked() const {
    const bool decodePath = decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_);
    if (!melExtractor_ || !encoder_ || !decodePath) throw ASRError::notInitialized();
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    std::lock_guard lock(operationMutex_);
    // Checked before append, so a refused call leaves none of its samples in the buffer.
    requireReadyLocked();
    append(samples);
    runChunkLoopLocked(false);
    // Always empty: text so far goes to partialCallback_, and the final text comes from finish.
    return "";
}

std::string StreamingNemotronMultilingualAsrManager::process(const AudioPCMBuffer& audioBuffer) {
    // Converted before operationMutex_ is taken, so a long conversion does not hold up another
    // caller.
    const std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
    return process(std::span<const float>(samples));
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
    std::lock_guard lock(operationMutex_);
    return finishLocked().first;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    std::lock_guard lock(operationMutex_);
    return finishLocked();
}

// Drains the buffer, then hands the results out and empties the lists. A failure while draining
// throws before anything is cleared, so the tokens of earlier chunks are still there for another
// call. The caches, decoder state and frame base are not reset here.
std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishLocked() {
    requireReadyLocked();
    if (!tokenizer_) throw ASRError::notInitialized();
    runChunkLoopLocked(true);
    // The decoders name the language from the first tag with a piece as they emit it, which
    // is what decoding the ids would give.
    std::string text = transcriptText();
    // Recorded before accumulatedTokenIds_ is cleared below, which would make the count 0.
    lastFinish_ = {static_cast<std::int64_t>(accumulatedTokenIds_.size()), firstDetectedLanguage_, processedChunks_};
    lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
    // A moved-from vector has unspecified contents; clear makes it empty for certain.
    accumulatedTokenTimings_.clear();
    accumulatedTokenIds_.clear();
    transcript_.clear();
    if (appendTerminalPunctuation_) text = tidyTerminalPunctuation(text, lastFinish_.detectedLanguage);
    return {std::move(text), lastFinishTokenTimings_};
}

// Callers hold operationMutex_. With chunks of 100 samples and 250 pending, the first pass has a
// next chunk to prefetch, the second has not, and the last 50 samples stay buffered unless `drain`
// is set, when they are padded to 100.
void StreamingNemotronMultilingualAsrManager::runChunkLoopLocked(bool drain) {
    const auto chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
    std::vector<float> chunk, next;
    for (;;) {
        bool haveNext = false;
        std::size_t pending = 0;
        {
            // Copied out: append may grow (and move) the buffer while the chunk runs.
            std::lock_guard buffer(bufferMutex_);
            pending = audioBuffer_.size() - audioBufferOffset_;
            // An empty remainder ends the loop even when draining, so no chunk of pure padding is
            // made.
            if (pending < chunkSamples && (!drain || pending == 0)) break;
            const auto start = audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_);
            chunk.assign(start, start + static_cast<std::ptrdiff_t>(std::min(pending, chunkSamples)));
            // Only a full chunk qualifies, since the prefetch must see the very samples the next
            // pass will cut; a partial one could still grow.
            haveNext = pending >= 2 * chunkSamples;
            if (haveNext)
                next.assign(start + static_cast<std::ptrdiff_t>(chunkSamples), start + static_cast<std::ptrdiff_t>(2 * chunkSamples));
        }
        // The zero padding of the last chunk never enters the buffer, so a failed last chunk
        // leaves only real audio there.
        chunk.resize(chunkSamples, 0.0f);
        // If this throws, the offset has not moved yet, so a later call starts with the same
        // chunk.
        const bool emitted = processChunk(chunk, haveNext ? std::optional<std::span<const float>>(next) : std::nullopt);
        {
            std::lock_guard buffer(bufferMutex_);
            // `pending` was read before the chunk ran, so samples appended meanwhile lie past the
            // erased range and stay.
            if (pending < chunkSamples) {
                // The padded last chunk: everything appended has been decoded.
                audioBuffer_.erase(audioBuffer_.begin(),
                                   audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_ + pending));
                audioBufferOffset_ = 0;
            } else {
                audioBufferOffset_ += chunkSamples;
                // Each erase moves all the samples that remain, so used ones are dropped only once
                // enough have gathered; until then the offset marks them as used.
                if (audioBufferOffset_ > compactAfterChunks * chunkSamples) {
                    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_));
                    audioBufferOffset_ = 0;
                }
            }
        }
        // Called with operationMutex_ held and bufferMutex_ released. The offset has already
        // moved, so a callback that throws does not make the chunk run twice.
        if (emitted && partialCallback_) partialCallback_(transcriptText());
        // Audio appended while the padded chunk ran waits for a later call.
        if (pending < chunkSamples) break;
    }
}

// --- One chunk ---

StreamingNemotronMultilingualAsrManager::Snapshot StreamingNemotronMultilingualAsrManager::snapshot() const {
    // Must cover what processChunk changes before its commit: a further member changed there needs
    // a line here and in restore. The nanosecond counters are left out, so they keep the time
    // spent on failed chunks.
    Snapshot s;
    s.cacheChannel = cacheChannel_, s.cacheTime = cacheTime_, s.cacheLen = cacheLen_, s.melCache = melCache_;
    s.prefetchedEncoded = prefetchedEncoded_, s.prefetchedEncoderProj = prefetchedEncoderProj_;
    s.hState = hState_, s.cState = cState_, s.lastToken = lastToken_;
    s.tokenCount = accumulatedTokenIds_.size(), s.timingCount = accumulatedTokenTimings_.size();
    s.language = firstDetectedLanguage_;
    s.specTotal = specWindowsTotal_, s.specAllBlank = specWindowsAllBlank_, s.specHit = specWindowsHitNonBlank_;
    s.absoluteFrameBase = absoluteFrameBase_, s.chunkCount = chunkCount_, s.vadSkipCount = vadSkipCount_;
    s.vadLow = vadConsecutiveLowChunks_, s.processedChunks = processedChunks_;
    return s;
}

void StreamingNemotronMultilingualAsrManager::restore(Snapshot& s) {
    cacheChannel_ = s.cacheChannel, cacheTime_ = s.cacheTime, cacheLen_ = s.cacheLen, melCache_ = s.melCache;
    prefetchedEncoded_ = s.prefetchedEncoded, prefetchedEncoderProj_ = s.prefetchedEncoderProj;
    hState_ = s.hState, cState_ = s.cState, lastToken_ = s.lastToken;
    accumulatedTokenIds_.resize(s.tokenCount);
    accumulatedTokenTimings_.resize(s.timingCount);
    firstDetectedLanguage_ = s.language;
    specWindowsTotal_ = s.specTotal, specWindowsAllBlank_ = s.specAllBlank, specWindowsHitNonBlank_ = s.specHit;
    absoluteFrameBase_ = s.absoluteFrameBase, chunkCount_ = s.chunkCount, vadSkipCount_ = s.vadSkipCount;
    vadConsecutiveLowChunks_ = s.vadLow, processedChunks_ = s.processedChunks;
    // Without a saved copy the encoder has not yet run on its state in this chunk, so there is
    // nothing to undo.
    if (s.encoderStateSaved && encoderState_ && encoderStateBefore_) {
        try {
            encoderState_->restore(*encoderStateBefore_);
        } catch (...) {
            // The encoder's state has moved past a chunk that did not happen.
            sessionFailed_ = true;
        }
    }
}

// Returns true when the chunk gave new tokens, so a skipped or wordless one brings no partial
// callback. Members change along the way, but a failure before the commit puts them back and is
// rethrown.
bool StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> samples,
                                                           std::optional<std::span<const float>> nextChunkSamples) {
    if (!melExtractor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ || !tokenizer_)
        throw ASRError::notInitialized();
    if (sessionFailed_) throw ASRError::processingFailed("The stream failed and cannot continue; reset() starts a new one");

    // Taken outside the try, because a failure here has nothing to undo.
    Snapshot before = snapshot();
    const bool stateful = static_cast<bool>(encoderState_);
    std::future<std::optional<PrefetchResult>> prefetch;
    tolvek::dispatch::CancellationToken prefetchToken;
    std::vector<int> newTokens;
    try {
        chunkCount_ += 1;
        const float threshold = vadRmsThreshold();
        if (threshold > 0) {
            if (quiet(samples, threshold)) {
                vadConsecutiveLowChunks_ += 1;
                // With a hangover of 2, the first quiet chunk is still decoded and the following
                // ones are skipped, until a louder chunk sets the count back to 0.
                if (vadConsecutiveLowChunks_ >= vadHangoverChunks()) {
                    vadSkipCount_ += 1;
                    // Time passes in a skipped chunk too, so the base moves on by its whole
                    // encoder frames and later tokens are not dated too early. The caches and the
                    // decoder state stay as the last decoded chunk left them.
                    absoluteFrameBase_ += static_cast<std::int64_t>(samples.size()) / samplesPerEncoderFrame;
                    return false;
                }
            } else {
                vadConsecutiveLowChunks_ = 0;
            }
        }

        // Encoder stage.
        MLMultiArray encoded, encoderProj;
        const std::uint64_t t0 = nowNanos();
        // Left by the previous chunk's prefetch, which worked on these same samples, so neither
        // mel nor encoder runs again.
        if (prefetchedEncoded_) {
            // The caches and the mel cache already describe the stream after this chunk.
            encoded = std::exchange(prefetchedEncoded_, {});
            encoderProj = std::exchange(prefetchedEncoderProj_, {});
            prepNanos_ += nowNanos() - t0;
        } else {
            const MLMultiArray mel = melExtractor_->melSpectrogram(samples);
            prepNanos_ += nowNanos() - t0;
            const std::uint64_t t1 = nowNanos();
            std::map<std::string, MLFeatureValue> inputs{
                {"mel", MLFeatureValue(prependMelCache(mel))},
                {"mel_length", MLFeatureValue(int32Array({1}, static_cast<std::int32_t>(config_.totalMelFrames)))},
                {"cache_len", MLFeatureValue(cacheLen_)},
                {"prompt_id", MLFeatureValue(int32Array({1}, currentPromptId_))}};
            const MLPredictionOptions options = encoderPredictionOptions_ ? *encoderPredictionOptions_ : MLPredictionOptions{};
            std::shared_ptr<tolvek::ml::MLFeatureProvider> output;
            if (stateful) {
                // Into arrays kept from chunk to chunk: a fresh copy of a large state every chunk
                // costs more in allocation and page faults than the copy itself.
                if (encoderStateBefore_) encoderStateBefore_->restore(*encoderState_);
                else encoderStateBefore_ = encoderState_->copy();
                // Set once the copy is complete and before the encoder runs: a failed copy leaves
                // the live state untouched, while from here on restore has to bring it back.
                before.encoderStateSaved = true;
                output = encoder_->prediction(MLDictionaryFeatureProvider(std::move(inputs)), *encoderState_, options);
                // In this mode the channel and time caches are neither fed nor read; only the
                // length travels as an array.
                if (auto len = outputArray(*output, "cache_len_out")) cacheLen_ = std::move(*len);
            } else {
                inputs.emplace("cache_channel", MLFeatureValue(cacheChannel_));
                inputs.emplace("cache_time", MLFeatureValue(cacheTime_));
                output = encoder_->prediction(MLDictionaryFeatureProvider(std::move(inputs)), options);
                // An output the model does not give leaves the member as it was. The members can
                // be replaced ahead of the commit because the snapshot still holds the old arrays.
                if (auto channel = outputArray(*output, "cache_channel_out")) cacheChannel_ = std::move(*channel);
                if (auto time = outputArray(*output, "cache_time_out")) cacheTime_ = std::move(*time);
                if (auto len = outputArray(*output, "cache_len_out")) cacheLen_ = std::move(*len);
            }
            auto out = outputArray(*output, "encoded");
            if (!out) throw ASRError::processingFailed("Encoder failed to produce output");
            // The encoder's outputs may live in this recognizer's output backings, which its
            // next call overwrites; the prefetch uses fresh ones, so nothing overlaps.
            encoded = std::move(*out);
            // Optional; when it stays empty, the speculative decode below is ruled out.
            if (auto projected = outputArray(*output, "encoder_proj")) encoderProj = std::move(*projected);
            encNanos_ += nowNanos() - t1;
            // Updated only now, since prependMelCache above needed the frames of the chunk before.
            melCache_ = extractMelCache(mel);
        }

        // The next chunk's mel and encoder, while this one is decoded. Never with a stateful
        // encoder: its state would have to advance twice before this chunk commits.
        const bool tripleStage = std::getenv("KELVANE_DISABLE_TRIPLE_STAGE") == nullptr;
        // When any of these conditions fails, the next chunk simply runs its own mel and encoder.
        if (nextChunkSamples && !stateful && tripleStage && prefetchMelExtractor_) {
            PrefetchInputs in;
            // Copied, so the task owns its samples and does not depend on the caller's buffer.
            in.samples.assign(nextChunkSamples->begin(), nextChunkSamples->end());
            // These already describe the stream after this chunk, which is why the prefetch can
            // start only once the encoder stage is done.
            in.cacheChannel = cacheChannel_, in.cacheTime = cacheTime_, in.cacheLen = cacheLen_, in.melCache = melCache_;
            // Points into this recognizer. It stays valid because processChunk does not leave
            // before the task has ended, through get on success or wait on failure.
            in.extractor = &*prefetchMelExtractor_;
            in.encoder = encoder_;
            in.promptId = currentPromptId_;
            in.totalMelFrames = config_.totalMelFrames, in.melFeatures = config_.melFeatures,
            in.preEncodeCache = config_.preEncodeCache;
            in.threshold = threshold;
            // The caller's cancellation tokens are handed to the worker explicitly. prefetchToken
            // joins them so that a failed decode can stop the task without cancelling the caller.
            std::vector<TaskCancellation::Token> tokens = TaskCancellation::current();
            tokens.push_back(prefetchToken);
            prefetch = tolvek::dispatch::WorkerPool::shared().submit([in = std::move(in),
                                                                      tokens = std::move(tokens)]() -> std::optional<PrefetchResult> {
                TaskCancellation::Scope scope(tokens);
                // The next call tests the same samples, so this keeps no encoder result for a
                // chunk the gate may drop. If the hangover still lets the chunk through, that call
                // encodes it itself.
                if (in.threshold > 0 && quiet(in.samples, in.threshold)) return std::nullopt;
                const MLMultiArray mel = in.extractor->melSpectrogram(in.samples);
                MLPredictionOptions options;
                options.cancellationCheck = [] { return TaskCancellation::isCancelled(); };
                const auto output = in.encoder->prediction(
                    MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
                        {"mel",
                         MLFeatureValue(prependMelCachePure(in.melCache, mel, in.totalMelFrames, in.melFeatures, in.preEncodeCache))},
                        {"mel_length", MLFeatureValue(int32Array({1}, static_cast<std::int32_t>(in.totalMelFrames)))},
                        {"cache_channel", MLFeatureValue(in.cacheChannel)},
                        {"cache_time", MLFeatureValue(in.cacheTime)},
                        {"cache_len", MLFeatureValue(in.cacheLen)},
                        {"prompt_id", MLFeatureValue(int32Array({1}, in.promptId))}}),
                    options);
                auto encoded = outputArray(*output, "encoded");
                auto channel = outputArray(*output, "cache_channel_out");
                auto time = outputArray(*output, "cache_time_out");
                auto len = outputArray(*output, "cache_len_out");
                // The caches must move on together, so a partial result is dropped whole and the
                // next chunk is encoded in the usual way.
                if (!encoded || !channel || !time || !len) return std::nullopt;
                auto projected = outputArray(*output, "encoder_proj");
                return PrefetchResult{std::move(*encoded), projected ? std::move(*projected) : MLMultiArray(),
                                      std::move(*channel), std::move(*time),
                                      std::move(*len),     extractMelCachePure(mel, in.melFeatures, in.preEncodeCache)};
            });
        }

        // Decode stage, on a working copy of the decoder state.
        const std::uint64_t tDec = nowNanos();
        const std::int64_t frames = dimensionOf(encoded, 2, "The encoder output");
        std::int32_t currentToken = lastToken_;
        // These still refer to the members' arrays, so a decode step has to replace them; writing
        // into them would change the snapshot as well.
        MLMultiArray currentH = hState_, currentC = cState_;
        // The speculative path needs the batched joint, the separate decoder and projected frames.
        // Otherwise frames are decoded one by one, and an output without frames gives no tokens.
        if (speculativeAllowed() && jointNoEncProjBatched_ && decoder_ && encoderProj)
            runSpeculativeBlankDecodeV2(encoded, encoderProj, frames, *decoder_, *jointNoEncProjBatched_, currentH, currentC,
                                        currentToken, newTokens, *tokenizer_);
        else if (frames > 0) runPerFrameDecode(encoded, encoderProj, frames, currentH, currentC, currentToken, newTokens, *tokenizer_);

        std::optional<PrefetchResult> ahead;
        // Joined before the commit, so an error from the prefetch fails this chunk as a whole. get
        // also leaves the future invalid, so the handler below does not wait on it again.
        if (prefetch.valid()) ahead = prefetch.get();

        // Commit: nothing below can fail.
        decNanos_ += nowNanos() - tDec;
        lastToken_ = currentToken;
        hState_ = std::move(currentH);
        cState_ = std::move(currentC);
        // From here the caches are one chunk ahead of the decoder state. prefetchedEncoded_
        // bridges the gap, so the next decoded chunk must use it before the encoder runs again.
        if (ahead) {
            prefetchedEncoded_ = std::move(ahead->encoded);
            prefetchedEncoderProj_ = std::move(ahead->encoderProj);
            cacheChannel_ = std::move(ahead->cacheChannel);
            cacheTime_ = std::move(ahead->cacheTime);
            cacheLen_ = std::move(ahead->cacheLen);
            melCache_ = std::move(ahead->melCache);
        }
        // Moved only after decoding, because token times within this chunk count from the base
        // before it.
        absoluteFrameBase_ += frames;
        processedChunks_ += 1;
    } catch (...) {
        // The task may still be using prefetchMelExtractor_, so it has to end before the caller
        // can retry and start another. wait, unlike get, does not throw the task's own error, so
        // the one that brought us here is reported.
        if (prefetch.valid()) {
            prefetchToken.cancel();
            prefetch.wait();
        }
        restore(before);
        throw;
    }
    try {
        // Kept out of the first try because the chunk is committed by now, and restoring the
        // snapshot would take back decoder state that has already moved on.
        appendToTranscript(newTokens);
    } catch (...) {
        // The chunk is in, part of its text is not: the stream can neither go on nor be undone.
        sessionFailed_ = true;
        throw;
    }
    return !newTokens.empty();
}

} // namespace kelvane
