// Recognition of one model window: preprocessor, encoder (or a fused preprocessor) and the
// greedy decoder.
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/WindowGeometry.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/SampleSpanSource.h"
#include "speech/Shared/ASRConstants.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/Shared/MLArrayCache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLMultiArrayDataType;

namespace {

using tdt::frameSamples;
using tdt::windowSamples;

// Sorts its own copy of the names, so the error text below comes out the same whatever order a
// provider lists them in: {"b", "a"} gives "a, b", and no names give an empty string.
std::string joinedSorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
    return text;
}

// The encoder's input: the preprocessor's output when it covers every declared input,
// else each input taken from the output or, failing that, from the preprocessor's input.
std::shared_ptr<const MLFeatureProvider> prepareEncoderInput(const tolvek::ml::MLModel& encoder,
                                                             const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
                                                             const MLFeatureProvider& originalInput) {
    const auto& declared = encoder.modelDescription().inputDescriptionsByName;
    // All or nothing: a single declared input missing from the preprocessor's output sends the
    // whole set down the name-by-name path below.
    const bool covered = std::all_of(declared.begin(), declared.end(),
                                     [&](const auto& entry) { return preprocessorOutput->featureValue(entry.first).has_value(); });
    if (covered) return preprocessorOutput;
    std::map<std::string, MLFeatureValue> inputs;
    for (const auto& [name, description] : declared) {
        // The preprocessor's output wins when both sides carry the same name. The fallback lets an
        // encoder that declares "audio_length" still receive it from the original input when the
        // preprocessor does not pass it on.
        auto value = preprocessorOutput->featureValue(name);
        if (!value) value = originalInput.featureValue(name);
        if (!value)
            throw ASRError::processingFailed("Missing required encoder input: " + name +
                                             ". Available inputs: " + joinedSorted(preprocessorOutput->featureNames()) + ", " +
                                             "fallback inputs: " + joinedSorted(originalInput.featureNames()));
        inputs[name] = *value;
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(inputs));
}

} // namespace

// Takes the samples by value and moves them through, so the caller's audio is never padded. The
// returned length counts the added zeros as audio; empty input comes back empty with length 0.
AsrManager::FrameAlignedAudio AsrManager::frameAlignedAudio(std::vector<float> samples, bool allowAlignment) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (allowAlignment) {
        // Division rounded up: 2 * frameSamples + 1 samples give 3 frames and are padded to 3 *
        // frameSamples, while exactly 2 * frameSamples give 2 and need no padding.
        const std::int64_t frames = (n + frameSamples - 1) / frameSamples;
        const std::int64_t aligned = frames * frameSamples;
        // From 188 frames on, the samples keep their own length, as rounding up could then pass
        // the window's size.
        if (n < aligned && frames < 188) {
            samples.resize(static_cast<std::size_t>(aligned), 0.0f);
            return {std::move(samples), static_cast<int>(aligned)};
        }
    }
    // Capped because the length is reported as an int, while the sample count may be larger.
    const int length = static_cast<int>(std::min<std::int64_t>(n, std::numeric_limits<int>::max()));
    return {std::move(samples), length};
}

tolvek::ml::MLMultiArray AsrManager::createScalarArray(int value, const std::vector<std::int64_t>& shape,
                                                       MLMultiArrayDataType dataType) {
    tolvek::ml::MLMultiArray array(shape, dataType);
    array.set(0, value);
    return array;
}

// The array's width is the full sample count, padding included, while actualLength tells the model
// how much of it counts as audio. The two differ when a window has been filled up with zeros.
std::shared_ptr<MLFeatureProvider> AsrManager::preparePreprocessorInput(const std::vector<float>& samples,
                                                                        std::optional<int> actualLength) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    // From the shared pool; executeMLInferenceWithTimings hands it back when done.
    tolvek::ml::MLMultiArray signal = sharedMLArrayCache().getArray({1, n}, MLMultiArrayDataType::float32);
    // Overwrites all n elements, so nothing from the pooled array's earlier use remains. The test
    // avoids handing memcpy the possibly null data pointer of an empty vector.
    if (n > 0) std::memcpy(signal.dataPointer(), samples.data(), samples.size() * sizeof(float));
    const auto length = createScalarArray(actualLength.value_or(static_cast<int>(n)), {1}, MLMultiArrayDataType::int32);
    return std::make_shared<MLDictionaryFeatureProvider>(
        MLDictionaryFeatureProvider::of({{"audio_signal", signal}, {"audio_length", length}}));
}

// Runs a single window, or hands longer input to ChunkProcessor, which calls back into this
// manager. The availability check only fails early: executeMLInferenceWithTimings takes its own
// snapshot and checks again, since cleanup may run in between.
ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    checkSampleRate();
    const auto n = static_cast<std::int64_t>(samples.size());
    // Tested on the real sample count, before padding, which would otherwise make any input look
    // long enough.
    if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate())) throw ASRError::invalidAudioData();
    const auto startTime = std::chrono::steady_clock::now();

    // Exactly windowSamples samples still fit one window; one more switches to chunks, and
    // decoderState is then not passed on.
    if (n > windowSamples) {
        // The samples outlive the processor and every chunk decode (process() waits for all).
        const ChunkProcessor processor(std::make_shared<SampleSpanSource>(samples));
        return processor.process(*this, startTime, progressHandler(), language);
    }

    // Two paddings with different meanings: the zeros up to a whole frame are counted in
    // alignedLength, while those the next line adds to fill the window are not, so the model is
    // told to disregard them.
    auto [window, alignedLength] = frameAlignedAudio(samples, true);
    if (window.size() < static_cast<std::size_t>(windowSamples)) window.resize(windowSamples, 0.0f);
    TdtWindowOptions options;
    // This window holds the whole input, so no later one can continue its tokens.
    options.isLastChunk = true;
    options.language = language;
    // With no frame count given, the callee derives it from alignedLength, not from the filled
    // window, so the decoder's audio frames exclude the window's filler zeros.
    const auto inference = executeMLInferenceWithTimings(window, alignedLength, std::nullopt, decoderState, options);
    const TdtHypothesis& hypothesis = inference.hypothesis;

    ASRResult result;
    // Measured before the text and timings are built, so it covers padding, the models and
    // decoding only.
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    result.text = convertTokensToText(hypothesis.ySequence);
    result.tokenTimings =
        createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences, hypothesis.tokenDurations);
    result.confidence = calculateConfidence(static_cast<int>(hypothesis.ySequence.size()), TokenProcessing::isBlankText(result.text),
                                            hypothesis.tokenConfidences);
    // Uses n, the count before padding, so the zeros never lengthen the reported duration.
    result.duration = static_cast<double>(n) / config_.sampleRate();
    return result;
}

// Entry point for callers that already hold an encoder output. The local snapshot keeps the models
// alive through the decode even if another thread calls cleanup.
TdtHypothesis AsrManager::tdtDecodeWithTimings(const tolvek::ml::MLMultiArray& encoderOutput, int encoderSequenceLength,
                                               int actualAudioFrames, TdtDecoderState& decoderState, const TdtWindowOptions& options) {
    const auto models = snapshot();
    if (!models) throw ASRError::notInitialized();
    return decode(*models, encoderOutput, encoderSequenceLength, actualAudioFrames, decoderState, options);
}

TdtHypothesis AsrManager::decode(const AsrModels& models, const tolvek::ml::MLMultiArray& encoderOutput, int encoderSequenceLength,
                                 int actualAudioFrames, TdtDecoderState& decoderState, const TdtWindowOptions& options) const {
    if (!models.decoder || !models.joint) throw ASRError::notInitialized();
    // Each version decodes with its own blank id and encoder width; only v3 can keep tokens
    // within a language's script.
    const AsrModelVersion version = models.version;
    // A copy, so that the language can be cleared below without touching the caller's options.
    TdtWindowOptions decodeOptions = options;
    const TokenVocabulary* vocabulary = nullptr;
    if (version == AsrModelVersion::v3) {
        // A borrowed pointer: it stays valid because both callers of decode hold the snapshot
        // until it returns.
        vocabulary = models.vocabulary.get();
    } else {
        if (options.language) {
            if (version == AsrModelVersion::tdtJa)
                logger_.debug("Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
                              "Japanese output is always kept.");
            else
                logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                              AsrModelVersionInfo::name(version) + ".");
        }
        decodeOptions.language.reset();
    }
    ASRConfig decoderConfig =
        config_.withDecoderConstants(AsrModelVersionInfo::blankId(version), AsrModelVersionInfo::encoderHiddenSize(version));
    // For these two versions the configuration is passed through TdtDecoderV2 after the version's
    // constants are set, but the decoding itself still runs in TdtDecoderV3 below.
    if (version == AsrModelVersion::v2 || version == AsrModelVersion::tdtCtc110m) decoderConfig = TdtDecoderV2(decoderConfig).config();
    TdtDecoderV3 decoder(decoderConfig);
    return decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *models.decoder, *models.joint,
                                     decoderState, decodeOptions, vocabulary);
}

// One snapshot serves preprocessor, encoder and decoder, so a loadModels or cleanup on another
// thread cannot mix two model sets within a window.
WindowInferenceResult AsrManager::executeMLInferenceWithTimings(const std::vector<float>& samples, std::optional<int> originalLength,
                                                                std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                                                                const TdtWindowOptions& options) {
    const auto input = preparePreprocessorInput(samples, originalLength);
    // The signal array goes back to the shared pool on every way out.
    struct ReturnToCache {
        // The guard is declared before the model outputs and is therefore destroyed after them, so
        // the array is not offered for reuse while a prediction may still be reading it. It also
        // precedes the model check, so that throw returns the array too.
        tolvek::ml::MLMultiArray array;
        ~ReturnToCache() { sharedMLArrayCache().returnArray(array); }
    } signal{*input->featureValue("audio_signal")->multiArrayValue()};
    const auto models = snapshot();
    if (!models || !models->preprocessor) throw ASRError::notInitialized();
    TaskCancellation::check();
    auto encoded = models->preprocessor->prediction(*input, predictionOptions_);
    // Without a separate encoder the preprocessor is a fused model, and its own output must
    // already carry "encoder" and "encoder_length".
    if (models->encoder) {
        const auto encoderInput = prepareEncoderInput(*models->encoder, encoded, *input);
        TaskCancellation::check();
        encoded = models->encoder->prediction(*encoderInput, predictionOptions_);
    }
    const auto encoderOutput = extractFeatureValue(*encoded, "encoder", "Invalid encoder output");
    const auto encoderLength = extractFeatureValue(*encoded, "encoder_length", "Invalid encoder output length");
    if (encoderLength.count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
    const double reported = encoderLength[0];
    // Converting a NaN or an out-of-range double to int is undefined in C++, so non-finite lengths
    // become 0 and the rest are clamped to a range that fits. A negative length passes through to
    // the decoder.
    const int encoderSequenceLength = std::isfinite(reported) ? static_cast<int>(std::clamp(reported, -1.0e9, 1.0e9)) : 0;

    // A partly filled last frame counts as a whole one: audio worth 2.5 frames gives 3. A caller's
    // own count takes precedence.
    const int frames = actualAudioFrames.value_or(
        static_cast<int>(std::ceil(static_cast<double>(originalLength.value_or(static_cast<int>(samples.size()))) / frameSamples)));
    TdtHypothesis hypothesis = decode(*models, encoderOutput, encoderSequenceLength, frames, decoderState, options);
    return {std::move(hypothesis), encoderSequenceLength};
}

} // namespace kelvane
