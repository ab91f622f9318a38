/*
 * Turns buffered audio into tokens and text, one fixed-length chunk at a time. Incoming audio is
 * resampled into `audioBuffer_`; the chunk loop copies one chunk out, computes its whole effect on
 * a copy of the stream state, commits that, and only then consumes the audio, so a chunk whose
 * processing throws leaves both stream and audio as they were. An operation holds operationMutex_
 * throughout and takes bufferMutex_ or resultsMutex_ briefly inside it, never both at once.
 * Finishing drains the remainder, returns the text and clears the accumulated results.
 */
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingArrays.h"
#include "speech/ASR/Shared/LogitsArgmax.h"

#include <algorithm>
#include <map>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

// Everything one chunk changes, computed before anything is changed.
struct StreamingNemotronAsrManager::StagedChunk {
    // Starts as a copy of `state_` and replaces it only in commit.
    StreamState state;
    // `tokenIds` and `timings` run in parallel, one entry per emitted token; `transcriptPieces`
    // can be shorter, because an id without a piece adds no text.
    std::vector<int> tokenIds;
    std::vector<TokenTiming> timings;
    std::vector<const std::string*> transcriptPieces;
    std::int64_t frames = 0;
};

namespace {

// Room for `more` elements, growing geometrically: an exact reserve would reallocate (and
// copy the whole list) at every chunk.
template <class T>
void reserveFor(std::vector<T>& list, std::size_t more) {
    const std::size_t needed = list.size() + more;
    // With size 98, capacity 100 and 5 more, 103 are needed and 200 reserved, so later small
    // chunks append without reallocating.
    if (needed > list.capacity()) list.reserve(std::max(needed, 2 * list.capacity()));
}

} // namespace

// --- Array functions ---

MLMultiArray StreamingNemotronAsrManager::prependMelCache(const MLMultiArray& spectrogram, const MLMultiArray& melCache,
                                                          const NemotronStreamingConfig& config) {
    // The cached frames go first, as they precede this chunk's audio in time.
    return prependMelFrames(melCache, spectrogram, config.totalMelFrames, config.melFeatures, config.preEncodeCache);
}

MLMultiArray StreamingNemotronAsrManager::extractMelCache(const MLMultiArray& spectrogram, const NemotronStreamingConfig& config) {
    return lastMelFrames(spectrogram, config.melFeatures, config.preEncodeCache);
}

MLMultiArray StreamingNemotronAsrManager::extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex) {
    return frameColumn(encoded, timeIndex);
}

// The decoder is fed one token per step, so its output is read at index 0.
MLMultiArray StreamingNemotronAsrManager::sliceDecoderOutput(const MLMultiArray& decoderOut) { return frameColumn(decoderOut, 0); }

// --- Audio in ---

void StreamingNemotronAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    // Resampling happens before the lock is taken, which keeps the buffer lock short.
    // operationMutex_ is not taken, so audio can be queued while a chunk is being decoded.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(bufferMutex_);
    audioBuffer_.append(samples);
}

// Callers hold operationMutex_. `sessionFailed_` is set when a commit breaks off halfway, and from
// then on processing and finishing are refused.
void StreamingNemotronAsrManager::requireLoaded() const {
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
    if (sessionFailed_) throw ASRError::processingFailed("The stream failed and cannot continue; reset() starts a new one");
}

// The return value is always empty: text reaches the caller through the partial callback and the
// finish methods. The check comes before the append, so a refused call adds no audio.
std::string StreamingNemotronAsrManager::process(const AudioPCMBuffer& audioBuffer) {
    std::lock_guard lock(operationMutex_);
    requireLoaded();
    const std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
    {
        std::lock_guard buffer(bufferMutex_);
        audioBuffer_.append(samples);
    }
    runChunkLoopLocked(false);
    return "";
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    std::lock_guard lock(operationMutex_);
    requireLoaded();
    runChunkLoopLocked(false);
}

std::string StreamingNemotronAsrManager::finish() {
    std::lock_guard lock(operationMutex_);
    return finishLocked().first;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings() {
    std::lock_guard lock(operationMutex_);
    return finishLocked();
}

// Expects operationMutex_ to be held. If draining throws, the lines after it do not run, so the
// text and tokens gathered so far stay in place.
std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishLocked() {
    {
        // Scoped so that the lock is released before the chunk loop, which takes resultsMutex_
        // again itself.
        std::lock_guard results(resultsMutex_);
        if (!tokenizer_) throw ASRError::notInitialized();
    }
    requireLoaded();
    runChunkLoopLocked(true);
    std::lock_guard results(resultsMutex_);
    std::string text = transcript_.text();
    // The timings move into the member that outlives this call; the clear that follows gives the
    // moved-from list a defined, empty state. The caller gets a copy.
    lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
    accumulatedTokenTimings_.clear();
    accumulatedTokenIds_.clear();
    transcript_.clear();
    return {std::move(text), lastFinishTokenTimings_};
}

// --- The chunk loop ---

void StreamingNemotronAsrManager::runChunkLoopLocked(bool drain) {
    const auto chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
    std::vector<float> chunk;
    for (;;) {
        std::size_t take = 0;
        {
            std::lock_guard buffer(bufferMutex_);
            const auto held = audioBuffer_.view();
            // Every full chunk; then, when draining, the rest padded with zeros. The padding
            // never enters the buffer, so a failed last chunk leaves only real audio there.
            if (held.size() < chunkSamples && (!drain || held.empty())) return;
            take = std::min(held.size(), chunkSamples);
            // Copied out because the view may not outlive the lock: appendAudio can change the
            // buffer while the chunk is decoded.
            chunk.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(take));
        }
        chunk.resize(chunkSamples, 0.0f);
        StagedChunk staged = processChunk(chunk);
        commit(staged);
        {
            std::lock_guard buffer(bufferMutex_);
            // Removes `take` samples, not the padded chunk length, and only after the commit, so
            // an exception before this point keeps the audio for another attempt.
            audioBuffer_.consume(take);
        }
        // transcript_ changes only under the operation lock, which this thread holds.
        if (partialCallback_ && !staged.tokenIds.empty()) {
            std::shared_ptr<const Tokenizer> tokenizer;
            {
                std::lock_guard results(resultsMutex_);
                tokenizer = tokenizer_;
            }
            // Called with neither the buffer nor the results lock held, but still under
            // operationMutex_. The chunk is already committed and consumed, so an exception from
            // the callback does not cause it to be decoded twice.
            if (tokenizer) partialCallback_(transcript_.text());
        }
    }
}

// Reads the members but changes none of the stream's state: every update goes into `staged`, so
// throwing at any point discards the chunk as a whole.
StreamingNemotronAsrManager::StagedChunk StreamingNemotronAsrManager::processChunk(std::span<const float> samples) const {
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || !state_) throw ASRError::notInitialized();
    const NemotronStreamingConfig& config = config_;
    StagedChunk staged;
    staged.state = *state_;
    StreamState& next = staged.state;

    const MLMultiArray spectrogram = melExtractor_->melSpectrogram(samples);
    const MLMultiArray melInput = prependMelCache(spectrogram, state_->melCache, config);
    const auto output = encoder_->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
        {"mel", MLFeatureValue(melInput)},
        {"mel_length", MLFeatureValue(int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames)))},
        {"cache_channel", MLFeatureValue(state_->cacheChannel)},
        {"cache_time", MLFeatureValue(state_->cacheTime)},
        {"cache_len", MLFeatureValue(state_->cacheLen)},
    }));
    // By reference: the next chunk's inputs are these very outputs.
    if (auto channel = outputArray(*output, "cache_channel_out")) next.cacheChannel = std::move(*channel);
    // A cache output that is absent leaves the previous cache in place; only a missing `encoded`
    // fails the chunk.
    if (auto time = outputArray(*output, "cache_time_out")) next.cacheTime = std::move(*time);
    if (auto len = outputArray(*output, "cache_len_out")) next.cacheLen = std::move(*len);
    const auto encoded = outputArray(*output, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    // Cut from this chunk's own spectrogram (all its frames), not from the encoder input.
    next.melCache = extractMelCache(spectrogram, config);

    const std::int64_t frames = dimensionOf(*encoded, 2, "The encoder output");
    // The shared pointer taken under the lock keeps this tokenizer alive during decoding without
    // holding resultsMutex_ through the predictions.
    const std::shared_ptr<const Tokenizer> tokenizer = [&] {
        std::lock_guard results(resultsMutex_);
        return tokenizer_;
    }();
    const MLMultiArray tokenLength = int32Array({1}, 1);
    for (std::int64_t t = 0; t < frames; ++t) {
        const MLMultiArray frame = extractEncoderStep(*encoded, t);
        // Greedy decoding: a frame may emit several tokens, each fed back as the next input, until
        // blank wins. The cap ends a frame on which blank never does.
        for (int emitted = 0; emitted < maxSymbolsPerFrame; ++emitted) {
            const MLMultiArray token = int32Array({1, 1}, next.lastToken);
            MLMultiArray logits, hOut, cOut;
            // The fused model does both steps in one prediction; otherwise the decoder's output
            // goes through the joint model. Both branches leave the same three arrays for the code
            // below.
            if (decoderJoint_) {
                const auto fused = decoderJoint_->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
                    {"token", MLFeatureValue(token)},
                    {"token_length", MLFeatureValue(tokenLength)},
                    {"h_in", MLFeatureValue(next.hState)},
                    {"c_in", MLFeatureValue(next.cState)},
                    {"encoder", MLFeatureValue(frame)},
                }));
                auto l = outputArray(*fused, "logits"), h = outputArray(*fused, "h_out"), c = outputArray(*fused, "c_out");
                if (!l || !h || !c) throw ASRError::processingFailed("Fused decoder_joint failed");
                logits = std::move(*l), hOut = std::move(*h), cOut = std::move(*c);
            } else {
                const auto decoded = decoder_->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
                    {"token", MLFeatureValue(token)},
                    {"token_length", MLFeatureValue(tokenLength)},
                    {"h_in", MLFeatureValue(next.hState)},
                    {"c_in", MLFeatureValue(next.cState)},
                }));
                auto d = outputArray(*decoded, "decoder_out"), h = outputArray(*decoded, "h_out"), c = outputArray(*decoded, "c_out");
                if (!d || !h || !c) throw ASRError::processingFailed("Decoder failed");
                dimensionOf(*d, 1, "The decoder output");
                const auto joint = joint_->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
                    {"encoder", MLFeatureValue(frame)},
                    {"decoder", MLFeatureValue(sliceDecoderOutput(*d))},
                }));
                auto l = outputArray(*joint, "logits");
                if (!l) throw ASRError::processingFailed("Joint failed");
                logits = std::move(*l), hOut = std::move(*h), cOut = std::move(*c);
            }
            const int k = LogitsArgmax::argmaxAll(logits);
            // Blank discards `hOut` and `cOut`, so the next frame starts from the state and token
            // of the last real emission.
            if (k == config.blankIdx) break;
            const std::string* piece = tokenizer ? tokenizer->pieceIfPresent(k) : nullptr;
            // `t` counts within the chunk and the base counts the frames before it: with a base of
            // 28, t = 3 is stream frame 31, starting at 31 * frameSeconds.
            const double start = static_cast<double>(next.absoluteFrameBase + t) * frameSeconds;
            staged.tokenIds.push_back(k);
            // An id without a piece still gets a timing, with empty text. Each token is given a
            // length of one frame.
            staged.timings.push_back({piece ? *piece : std::string(), k, start, start + frameSeconds, 1.0f});
            if (piece) staged.transcriptPieces.push_back(piece);
            next.lastToken = k;
            next.hState = std::move(hOut);
            next.cState = std::move(cOut);
        }
    }
    // Advanced only after the loop, since the start times above add `t` to the base of this chunk.
    next.absoluteFrameBase += frames;
    staged.frames = frames;
    return staged;
}

// Publishes a staged chunk, moving its contents out. Results go in first and `state_` last, so the
// decoder state never runs ahead of the text.
void StreamingNemotronAsrManager::commit(StagedChunk& chunk) {
    std::lock_guard results(resultsMutex_);
    // A failure to make room changes nothing: the chunk simply fails.
    reserveFor(accumulatedTokenIds_, chunk.tokenIds.size());
    reserveFor(accumulatedTokenTimings_, chunk.timings.size());
    try {
        // With room reserved, the two lists no longer need to allocate; appending to the
        // transcript still may.
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), chunk.tokenIds.begin(), chunk.tokenIds.end());
        std::move(chunk.timings.begin(), chunk.timings.end(), std::back_inserter(accumulatedTokenTimings_));
        for (const std::string* piece : chunk.transcriptPieces) transcript_.append(*piece);
    } catch (...) {
        // Half a chunk's text is in: the stream can neither go on nor be undone.
        sessionFailed_ = true;
        throw;
    }
    state_ = std::move(chunk.state);
    absoluteFrameBase_ = state_->absoluteFrameBase;
    processedChunks_ += 1;
}

// Feeds the encoder a synthetic mel input with the given state's caches and reports whether any
// output value differs from zero. An empty output gives false.
bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput(const MLModel& encoder, const StreamState& state,
                                                               const NemotronStreamingConfig& config) {
    MLMultiArray mel({1, config.melFeatures, config.totalMelFrames}, MLMultiArrayDataType::float32);
    auto* values = static_cast<float*>(mel.dataPointer());
    // A repeating ramp from 0.10 to 0.26, so no input value is zero: i = 20 gives 3 * 0.01 + 0.1 =
    // 0.13.
    for (std::int64_t i = 0; i < mel.count(); ++i) values[i] = static_cast<float>(i % 17) * 0.01f + 0.1f;
    const auto output = encoder.prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
        {"mel", MLFeatureValue(mel)},
        {"mel_length", MLFeatureValue(int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames)))},
        {"cache_channel", MLFeatureValue(state.cacheChannel)},
        {"cache_time", MLFeatureValue(state.cacheTime)},
        {"cache_len", MLFeatureValue(state.cacheLen)},
    }));
    const auto encoded = outputArray(*output, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    const std::int64_t count = encoded->count();
    for (std::int64_t i = 0; i < count; ++i)
        if (static_cast<float>((*encoded)[i]) != 0.0f) return true;
    return false;
}

} // namespace kelvane
