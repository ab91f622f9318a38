/*
 * Supplies what decoding a multilingual chunk needs around the models: the silence gate's
 * settings, the mel cache helpers, one-frame step arrays and the timing and text of a token. The
 * gate settings come from two environment variables and are kept for the whole process under one
 * mutex. setConfig validates a configuration before the step buffers are sized from it. The fill
 * methods check width, frame and destination, in that order, before they copy one encoder frame,
 * and the extract methods wrap them around a fresh array.
 */
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingArrays.h"
#include "speech/ASR/Shared/LogitsArgmax.h"
#include "platform/text/FloatText.h"

#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace kelvane {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// Both settings, looked up together on first use.
struct SilenceGateSettings {
    float threshold = 0.0f;
    std::int64_t hangover = 2;
};

// Accepts a number strictly between 0 and 1; anything else gives 0, which leaves the gate off. So
// "0.01" is taken, while "1", "-0.2" and "0.01x" all give 0.
float thresholdFrom(const char* text) {
    // The whole value as a number: no spaces around it, nothing after it.
    if (!text) return 0.0f;
    // Cleared first because a successful conversion leaves an earlier ERANGE in place, and the
    // test below would take it for this value's own.
    errno = 0;
    const std::optional<float> value = tolvek::text::parseCFloat(text);
    if (!value || errno == ERANGE) return 0.0f;
    // Also refuses NaN and the infinities.
    if (!(*value > 0.0f && *value < 1.0f)) return 0.0f;
    return *value;
}

// The count of consecutive quiet chunks at which skipping begins, at least 1. "+3" gives 3 and
// "007" gives 7, while "-3", "0", "2.5" and "99999999999999999999" fall back to 2.
std::int64_t hangoverFrom(const char* text) {
    if (!text || !*text) return 2;
    std::string_view digits(text);
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        // from_chars takes no leading plus sign, so the sign is removed by hand.
        digits.remove_prefix(1);
    }
    // Also catches a lone sign and a second one, as in "+-3", which from_chars would read as a
    // negative number.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 2;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return 2;
    if (negative || value < 1) return 2;
    return value;
}

std::mutex silenceGateMutex;
std::optional<SilenceGateSettings> silenceGate;

// The first caller reads the environment and later ones get the stored values, so changing a
// variable mid-run has no effect until a reset. The lock spans both the test and the fill, and a
// copy is returned so that no reference outlives it.
SilenceGateSettings silenceGateSettings() {
    std::lock_guard lock(silenceGateMutex);
    if (!silenceGate)
        silenceGate = SilenceGateSettings{thresholdFrom(std::getenv("KELVANE_VAD_RMS_THRESHOLD")),
                                          hangoverFrom(std::getenv("KELVANE_VAD_HANGOVER_CHUNKS"))};
    return *silenceGate;
}

// A contiguous float32 destination with room for `count` values, or a processing error.
float* destinationFor(const MLMultiArray& destination, std::int64_t count, const char* what) {
    // A larger array passes too. Contiguity matters because the callers write through the raw
    // pointer with a step of 1.
    if (!destination || destination.dataType() != MLMultiArrayDataType::float32 || !destination.isContiguous() ||
        destination.count() < count)
        throw ASRError::processingFailed(std::string(what) + " step buffer cannot hold " + std::to_string(count) + " values");
    return static_cast<float*>(destination.dataPointer());
}

// Valid frames run from 0 to frames - 1, so an output with 0 frames refuses every index.
void requireFrame(std::int64_t t, std::int64_t frames, const char* what) {
    if (t < 0 || t >= frames)
        throw ASRError::processingFailed(std::string(what) + " frame " + std::to_string(t) + " is outside its " +
                                         std::to_string(frames) + " frames");
}

} // namespace

// --- Silence gate settings ---

float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() { return silenceGateSettings().threshold; }

std::int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() { return silenceGateSettings().hangover; }

void StreamingNemotronMultilingualAsrManager::resetSilenceGateSettingsForTesting() {
    std::lock_guard lock(silenceGateMutex);
    silenceGate.reset();
}

// --- Configuration ---

void StreamingNemotronMultilingualAsrManager::setConfig(NemotronMultilingualStreamingConfig config) {
    // Validated before it replaces config_, so that a refusal thrown here leaves the previous
    // configuration and its buffers in place.
    config.validate();
    config_ = std::move(config);
    allocateStepBuffers();
}

// A failed allocation does not throw. The two encoder buffers then become empty, while the token
// and length buffers keep the array they had.
void StreamingNemotronMultilingualAsrManager::allocateStepBuffers() {
    const auto make = [](const std::vector<std::int64_t>& shape, MLMultiArrayDataType type) {
        try {
            return MLMultiArray(shape, type);
        } catch (const std::exception&) {
            // An empty array stands for the failure; it tests false, which the conditions below
            // and destinationFor rely on.
            return MLMultiArray();
        }
    };
    encoderStepBuf_ = make({1, config_.encoderDim, 1}, MLMultiArrayDataType::float32);
    encoderProjStepBuf_ = make({1, 1, projectedWidth}, MLMultiArrayDataType::float32);
    if (MLMultiArray token = make({1, 1}, MLMultiArrayDataType::int32)) tokenInputBuf_ = std::move(token);
    if (MLMultiArray length = make({1}, MLMultiArrayDataType::int32)) {
        // Written once, here: the length is 1 to match the single token that tokenInputBuf_ has
        // room for.
        static_cast<std::int32_t*>(length.dataPointer())[0] = 1;
        tokenLenBuf_ = std::move(length);
    }
}

// --- Mel cache ---

MLMultiArray StreamingNemotronMultilingualAsrManager::prependMelCache(const MLMultiArray& chunkMel) const {
    return prependMelCachePure(melCache_, chunkMel, config_.totalMelFrames, config_.melFeatures, config_.preEncodeCache);
}

// Works from its arguments alone, so the prefetch can call it on a worker thread while the
// recognizer goes on using its own melCache_.
MLMultiArray StreamingNemotronMultilingualAsrManager::prependMelCachePure(const MLMultiArray& melCache, const MLMultiArray& chunkMel,
                                                                          std::int64_t totalMelFrames, std::int64_t melFeatures,
                                                                          std::int64_t preEncodeCache) {
    return prependMelFrames(melCache, chunkMel, totalMelFrames, melFeatures, preEncodeCache);
}

MLMultiArray StreamingNemotronMultilingualAsrManager::extractMelCache(const MLMultiArray& chunkMel) const {
    return extractMelCachePure(chunkMel, config_.melFeatures, config_.preEncodeCache);
}

MLMultiArray StreamingNemotronMultilingualAsrManager::extractMelCachePure(const MLMultiArray& chunkMel, std::int64_t melFeatures,
                                                                          std::int64_t preEncodeCache) {
    return lastMelFrames(chunkMel, melFeatures, preEncodeCache);
}

// --- Encoder and decoder steps ---

void StreamingNemotronMultilingualAsrManager::fillEncoderStep(const MLMultiArray& destination, const MLMultiArray& encoded,
                                                              std::int64_t timeIndex) const {
    // The width is checked before anything is copied: a wider frame would run past the step
    // buffer, which is sized from the configuration.
    const std::int64_t width = dimensionOf(encoded, 1, "encoded");
    if (width != config_.encoderDim)
        throw ASRError::processingFailed("encoded width " + std::to_string(width) + ", expected " +
                                         std::to_string(config_.encoderDim));
    requireFrame(timeIndex, encoded.shape()[2], "encoded");
    float* out = destinationFor(destination, width, "The encoder");
    // The layout is batch, width, time, so a frame is a column. With a contiguous shape {1, 4, 3}
    // the strides are {12, 3, 1}, and frame 2 is read at offsets 2, 5, 8 and 11.
    copyToFloats(encoded, timeIndex * encoded.strides()[2], encoded.strides()[1], out, 1, width);
}

void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(const MLMultiArray& destination, const MLMultiArray& encoderProj,
                                                                  std::int64_t timeIndex) const {
    const std::int64_t width = dimensionOf(encoderProj, 2, "encoder_proj");
    if (width != projectedWidth)
        throw ASRError::processingFailed("encoder_proj width " + std::to_string(width) + ", expected " +
                                         std::to_string(projectedWidth));
    requireFrame(timeIndex, encoderProj.shape()[1], "encoder_proj");
    float* out = destinationFor(destination, width, "The projected encoder");
    // Here time comes before width, so a frame is a row. With a contiguous shape {1, 3, 4} the
    // strides are {12, 4, 1}, and frame 2 is read at offsets 8 to 11.
    copyToFloats(encoderProj, timeIndex * encoderProj.strides()[1], encoderProj.strides()[2], out, 1, width);
}

MLMultiArray StreamingNemotronMultilingualAsrManager::extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex) const {
    // Sized from the input and not from the configuration; a width that differs from encoderDim is
    // still refused by fillEncoderStep.
    MLMultiArray step({1, dimensionOf(encoded, 1, "encoded"), 1}, MLMultiArrayDataType::float32);
    fillEncoderStep(step, encoded, timeIndex);
    return step;
}

MLMultiArray StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(const MLMultiArray& encoderProj,
                                                                             std::int64_t timeIndex) const {
    MLMultiArray step({1, 1, dimensionOf(encoderProj, 2, "encoder_proj")}, MLMultiArrayDataType::float32);
    fillEncoderProjStep(step, encoderProj, timeIndex);
    return step;
}

MLMultiArray StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(const MLMultiArray& decoderOut) {
    // Only step 0 is taken, so an output without steps must be refused before frameColumn reads
    // it.
    if (dimensionOf(decoderOut, 2, "decoder_out") < 1) throw ASRError::processingFailed("decoder_out has no step");
    return frameColumn(decoderOut, 0);
}

int StreamingNemotronMultilingualAsrManager::findMaxIndex(const MLMultiArray& logits) { return LogitsArgmax::argmaxAll(logits); }

// --- Token results ---

void StreamingNemotronMultilingualAsrManager::appendTokenTiming(int tokenId, std::int64_t frameInChunk,
                                                                const NemotronMultilingualTokenizer& tokenizer) {
    // A language tag gets no timing, so the timings need not match accumulatedTokenIds_ in length
    // or index.
    if (config_.langTagTokenIds.count(tokenId)) return;
    // absoluteFrameBase_ counts the frames before this chunk, so times run on across chunks. With
    // a base of 14, frame 3 starts at 17 x frameSeconds and ends one frame later.
    const double start = static_cast<double>(absoluteFrameBase_ + frameInChunk) * frameSeconds;
    accumulatedTokenTimings_.push_back(
        {tokenizer.rawToken(tokenId).value_or(std::string()), tokenId, start, start + frameSeconds, 1.0f});
}

// Decodes one id alone: a language tag comes back as its language in angle brackets, another token
// as its text, and an id that yields neither as nothing. The tag is tested first, so it wins over
// any text decoded with it.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(
    int id, const NemotronMultilingualTokenizer& tokenizer) const {
    const int ids[] = {id};
    NemotronMultilingualDecoded decoded = tokenizer.decode(ids);
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return std::move(decoded.text);
    return std::nullopt;
}

} // namespace kelvane
