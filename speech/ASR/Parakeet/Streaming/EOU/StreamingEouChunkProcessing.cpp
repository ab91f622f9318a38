/*
 * Turns buffered 16 kHz samples into tokens, transcript text and end-of-utterance times, one
 * overlapping chunk at a time. Each pass of the loop copies a chunk out of the buffer, works out
 * its whole effect in a staged value, commits that value and then runs the callbacks. The loop and
 * its decode, commit and notify steps expect the caller to hold operationMutex_. The buffer and
 * results locks are taken inside it for short stretches, one after the other.
 */
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingArrays.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

// Everything one chunk changes, computed before anything is changed.
struct StreamingEouAsrManager::StagedChunk {
    std::size_t consumedSamples = 0; // leave the buffer once the chunk is committed
    EncoderStates encoderStates;
    RnntDecoder::State decoderState;
    std::vector<int> tokenIds;
    // Milliseconds from the start of the stream, one for each token frame the decoder reported.
    std::vector<std::int64_t> timestampsMs;
    std::vector<std::string> rawPieces;
    // Points at strings owned by tokenizer_, so the tokenizer must stay in place from decodeChunk
    // to commit; the operation lock held across both ensures that.
    std::vector<const std::string*> transcriptPieces;
    int chunkIndex = 0; // processedChunks before the chunk
    std::int64_t totalSamples = 0;
    EouDebounceState eou;
    bool confirmed = false;
    std::vector<float> mel; // kept only when capturing debug features
};

// --- Audio in ---

void StreamingEouAsrManager::appendAudio(const AudioPCMBuffer& buffer) {
    // Converting before taking the lock means a conversion error leaves the buffer untouched, and
    // other threads do not wait for the resampling.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(bufferMutex_);
    audioBuffer_.append(samples);
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) throw std::invalid_argument("injectSilence needs a finite, non-negative duration");
    // 0.0001 s gives 1.6, so one sample is appended. The range check comes before the cast because
    // converting an out-of-range double to an integer is undefined.
    const double count = std::trunc(seconds * sampleRate);
    // 2^63 is the first double past the int64 range.
    if (!(count < 9223372036854775808.0)) throw std::invalid_argument("injectSilence: the duration is too long");
    std::lock_guard lock(bufferMutex_);
    audioBuffer_.appendSilence(static_cast<std::size_t>(count));
}

std::string StreamingEouAsrManager::process(const AudioPCMBuffer& audioBuffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
    std::lock_guard lock(operationMutex_);
    {
        // These samples stay buffered if a chunk below throws, so processBufferedAudio is enough
        // to carry on.
        std::lock_guard buffer(bufferMutex_);
        audioBuffer_.append(samples);
    }
    runChunkLoopLocked(false);
    return "";
}

void StreamingEouAsrManager::processBufferedAudio() {
    std::lock_guard lock(operationMutex_);
    runChunkLoopLocked(false);
}

std::string StreamingEouAsrManager::finish() {
    std::lock_guard lock(operationMutex_);
    runChunkLoopLocked(true);
    std::lock_guard results(resultsMutex_);
    // Returning before the clears keeps token ids and times readable when there is no tokenizer to
    // turn them into text.
    if (!tokenizer_) return "";
    std::string text = transcript_.text();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    transcript_.clear();
    return text;
}

// --- The chunk loop ---

void StreamingEouAsrManager::runChunkLoopLocked(bool drain) {
    const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
    // Reused for every pass; the copy and the zero fill together overwrite all of it, so nothing
    // of the previous chunk remains.
    std::vector<float> chunk(chunkSamples);
    for (;;) {
        {
            // The lock ends with this block, so audio can be appended while the models run; the
            // view is not used after it.
            std::lock_guard buffer(bufferMutex_);
            const auto held = audioBuffer_.view();
            // Every full chunk; then, when draining, the rest padded with zeros until every
            // sample has been inside a decoded shift (the look-ahead tail included).
            if (held.size() < chunkSamples && (!drain || held.empty())) return;
            // With a chunk of 10 samples and 4 held, 4 are copied and 6 become zeros. A full chunk
            // leaves nothing to fill.
            const std::size_t take = std::min(held.size(), chunkSamples);
            std::copy_n(held.begin(), take, chunk.begin());
            std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(take), chunk.end(), 0.0f);
        }
        // A throw here leaves the loop before commit, so the same samples are read again by the
        // next call.
        StagedChunk staged = decodeChunk(chunk);
        commit(staged);
        notify(staged);
    }
}

StreamingEouAsrManager::StagedChunk StreamingEouAsrManager::decodeChunk(std::span<const float> samples) const {
    if (!streamingEncoder_ || !encoderStates_ || !rnntDecoder_) throw ASRError::notInitialized();
    StagedChunk staged;
    staged.consumedSamples = static_cast<std::size_t>(chunkSize_.shiftSamples());

    // Every chunk's pre-emphasis starts from 0: chunks overlap, so there is no "previous
    // sample" that belongs to this chunk alone.
    auto mel = melProcessor_.computeFlat(samples, 0.0f);
    MLMultiArray audioSignal({1, melProcessor_.nMels(), mel.numFrames}, MLMultiArrayDataType::float32);
    audioSignal.assignFloats(mel.mel.data());
    // Moved only after the input array has been filled; later code reads just melLength from the
    // result.
    if (debugFeatures_) staged.mel = std::move(mel.mel);

    const EncoderStates& states = *encoderStates_;
    const auto output = streamingEncoder_->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
        {"audio_signal", MLFeatureValue(audioSignal)},
        {"audio_length", MLFeatureValue(int32Array({1}, mel.melLength))},
        {"pre_cache", MLFeatureValue(states.preCache)},
        {"cache_last_channel", MLFeatureValue(states.cacheLastChannel)},
        {"cache_last_time", MLFeatureValue(states.cacheLastTime)},
        {"cache_last_channel_len", MLFeatureValue(states.cacheLastChannelLen)},
    }));
    const auto replaced = [&](const char* name, const MLMultiArray& current) { return outputArray(*output, name).value_or(current); };
    staged.encoderStates = {replaced("new_pre_cache", states.preCache), replaced("new_cache_last_channel", states.cacheLastChannel),
                            replaced("new_cache_last_time", states.cacheLastTime),
                            replaced("new_cache_last_channel_len", states.cacheLastChannelLen)};
    const auto encoded = outputArray(*output, "encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");

    // decode is given the staged copy of the state, and commit installs it, so a failing decode
    // does not disturb the state the next attempt starts from.
    staged.decoderState = rnntDecoder_->state();
    DecodeResult decoded = rnntDecoder_->decode(*encoded, 0, chunkSize_.validOutputLen(), staged.decoderState);

    staged.chunkIndex = processedChunks_;
    // Frames count on from the chunks before: if a chunk yielded 4 frames of 80 ms, frame 1 of
    // chunk index 3 would be (12 + 1) * 80 = 1040 ms. Widening before the multiplication keeps
    // long streams from overflowing int.
    const std::int64_t baseFrame = static_cast<std::int64_t>(processedChunks_) * chunkSize_.validOutputLen();
    for (const int frame : decoded.tokenFrames) staged.timestampsMs.push_back((baseFrame + frame) * chunkSize_.frameDurationMs());
    if (tokenizer_) {
        for (const int id : decoded.tokenIds) {
            const std::string* piece = tokenizer_->pieceIfPresent(id);
            // An id missing from the vocabulary still gets an entry such as "<id:7>", keeping raw
            // pieces in step with token ids, but adds nothing to the transcript.
            staged.rawPieces.push_back(piece ? *piece : "<id:" + std::to_string(id) + ">");
            if (piece) staged.transcriptPieces.push_back(piece);
        }
    }
    staged.tokenIds = std::move(decoded.tokenIds);
    staged.totalSamples = totalSamplesProcessed_ + chunkSize_.shiftSamples();
    // The debounce advances on a copy, with stream time taken at the end of this chunk's shift.
    staged.eou = eou_;
    staged.confirmed =
        EouDebounce::advance(staged.eou, !staged.tokenIds.empty(), decoded.eouDetected, staged.totalSamples, eouDebounceMs_.load());
    return staged;
}

void StreamingEouAsrManager::commit(StagedChunk& chunk) {
    encoderStates_ = std::move(chunk.encoderStates);
    rnntDecoder_->setState(std::move(chunk.decoderState));
    debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), chunk.mel.begin(), chunk.mel.end());
    {
        std::lock_guard results(resultsMutex_);
        // Copied rather than moved because notify still checks tokenIds afterwards.
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), chunk.tokenIds.begin(), chunk.tokenIds.end());
        accumulatedTokenTimestampsMs_.insert(accumulatedTokenTimestampsMs_.end(), chunk.timestampsMs.begin(),
                                             chunk.timestampsMs.end());
        std::move(chunk.rawPieces.begin(), chunk.rawPieces.end(), std::back_inserter(accumulatedRawTokenStrings_));
        for (const std::string* piece : chunk.transcriptPieces) transcript_.append(*piece);
        totalSamplesProcessed_ = chunk.totalSamples;
        eou_ = chunk.eou;
        // This is the time of confirmation, not of the token. Multiplying first keeps the
        // precision: 2570 samples give 2570000 / 16000 = 160 ms.
        if (chunk.confirmed) accumulatedEouTimestampsMs_.push_back(chunk.totalSamples * 1000 / sampleRate);
        processedChunks_ += 1;
    }
    // Only the shift is removed, from the front, so the overlap stays for the next chunk and audio
    // appended during decoding is unaffected.
    std::lock_guard buffer(bufferMutex_);
    audioBuffer_.consume(chunk.consumedSamples);
}

// When both callbacks apply, the partial one runs first; if it throws, the end-of-utterance
// callback is skipped although its time is already recorded.
void StreamingEouAsrManager::notify(const StagedChunk& chunk) {
    // transcript_ changes only under the operation lock, which the caller holds.
    if (partialCallback_ && tokenizer_ && !chunk.tokenIds.empty()) partialCallback_(transcript_.text());
    if (!chunk.confirmed) return;
    logger_.info("EOU confirmed at chunk " + std::to_string(chunk.chunkIndex) + " (" +
                 std::to_string(chunk.totalSamples * 1000 / sampleRate) + "ms)");
    if (eouCallback_ && tokenizer_) eouCallback_(transcript_.text());
}

} // namespace kelvane
