/*
 * Turns audio into speaker embeddings by running two models in sequence, with their input shapes
 * settled in advance. The constructor reads both model descriptions, fixes the shapes and the
 * sample and frame counts, and throws on a pair it cannot use. embedSpan then takes a span through
 * prepareFbankInput, runFbankModel, prepareWeightsInput and runEmbeddingModel, which rely on those
 * stored values. chooseMask stands apart from the models: it works on segmentation weights and a
 * config alone, and decides which frames represent a speaker.
 */
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"

#include "platform/ml/TensorLimit.h"
#include "platform/text/FloatText.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Utils/ProfilingLog.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

using tolvek::ml::MLFeatureType;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// Weight frames assumed when the `weights` description gives no positive size in its last two
// dimensions.
constexpr int64_t kFallbackWeightFrames = 589;

// Logs before throwing, so the reason is recorded even if a caller swallows the exception. Because
// it never returns, the constructor can use a pointer straight after checking it.
[[noreturn]] void refuse(const AppLogger& logger, const std::string& message) {
    logger.error(message);
    throw OfflineDiarizationError::processingFailed(message);
}

// Gives a pointer into the map, valid only while the map lives, or nullptr for an unknown name.
const tolvek::ml::MLFeatureDescription* find(const std::map<std::string, tolvek::ml::MLFeatureDescription>& features,
                                             const std::string& name) {
    auto it = features.find(name);
    return it == features.end() ? nullptr : &it->second;
}

std::string joinedShape(const std::vector<int64_t>& shape) {
    std::string text;
    // The separator goes before each size but the first, so {1, 1, 160000} becomes "1×1×160000"
    // and an empty shape becomes empty text.
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? "\u00D7" : "") + std::to_string(shape[i]);
    return text;
}

// Rounds halves away from zero; a value that is not finite or does not fit 64 bits gives
// nothing.
std::optional<int64_t> roundedSample(double value) {
    const double rounded = std::round(value);
    // The limits lie just inside the signed 64-bit range of about 9.22e18, because casting a
    // double outside it is undefined behaviour. NaN and infinity pass through std::round unchanged
    // and fail the first test.
    if (!std::isfinite(rounded) || rounded >= 9.2e18 || rounded <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(rounded);
}

const AppLogger& profilingLogger() {
    // Built on the first call and then shared, since emitProfileLog is static and has no instance
    // logger to use.
    static const AppLogger logger("OfflineEmbedding");
    return logger;
}

} // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<const MLModel> fbankModel,
                                                     std::shared_ptr<const MLModel> embeddingModel, PLDATransform pldaTransform,
                                                     OfflineDiarizerConfig config)
    : fbankModel(std::move(fbankModel)), embeddingModel(std::move(embeddingModel)), pldaTransform(std::move(pldaTransform)),
      config(std::move(config)), memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
    // The parameters share the members' names and have been moved from by now, so the body must go
    // through `this->` to see the stored pointers. Null models are refused first because the
    // descriptions are read through them next.
    if (!this->fbankModel) refuse(logger, "FBANK model is missing `audio` multiarray input; required for offline pipeline");
    if (!this->embeddingModel) refuse(logger, "Embedding model missing `fbank_features` multiarray input");
    const auto& fbank = this->fbankModel->modelDescription();
    const auto& embedding = this->embeddingModel->modelDescription();

    const auto* audio = find(fbank.inputDescriptionsByName, "audio");
    if (!audio || !audio->multiArrayConstraint) {
        refuse(logger, "FBANK model is missing `audio` multiarray input; required for offline pipeline");
    }
    const int64_t window = windowSamples();
    // The smaller of the model's length and the configured window wins, with a floor of 1. If the
    // model declares [1, 1, 160000] and the window is 80000 samples, the count is 80000 while the
    // tensor keeps its declared 160000.
    audioSampleCount = std::max<int64_t>(1, std::min(resolveElementCount(audio->multiArrayConstraint, window), window));
    {
        // The fallback has at least three dimensions, all 1 except the last, so a description
        // without usable sizes still yields [1, 1, audioSampleCount].
        const int64_t rank = std::max<int64_t>(dimensionHint(*audio->multiArrayConstraint), 3);
        std::vector<int64_t> fallback(static_cast<size_t>(rank), 1);
        fallback.back() = audioSampleCount;
        fbankInputShape = sanitizedShape(*audio->multiArrayConstraint, fallback);
    }

    const auto* features = find(fbank.outputDescriptionsByName, "fbank_features");
    // Only presence and type are checked, because the features are handed to the embedding model
    // in whatever shape they come.
    if (!features || features->type != MLFeatureType::multiArray)
        refuse(logger, "FBANK model missing `fbank_features` multiarray output");
    const auto* featureInput = find(embedding.inputDescriptionsByName, "fbank_features");
    if (!featureInput || featureInput->type != MLFeatureType::multiArray) {
        refuse(logger, "Embedding model missing `fbank_features` multiarray input");
    }
    const auto* weights = find(embedding.inputDescriptionsByName, "weights");
    if (!weights || !weights->multiArrayConstraint) refuse(logger, "Embedding model missing `weights` multiarray input");
    // Unlike the audio length, this is not capped by the window: a declared [1, 589] gives 589
    // whatever the config says.
    weightFrameCount = std::max<int64_t>(1, resolveElementCount(weights->multiArrayConstraint, kFallbackWeightFrames));
    {
        const int64_t rank = std::max<int64_t>(dimensionHint(*weights->multiArrayConstraint), 2);
        std::vector<int64_t> fallback(static_cast<size_t>(rank), 1);
        fallback.back() = weightFrameCount;
        weightInputShape = sanitizedShape(*weights->multiArrayConstraint, fallback);
    }
    // The shapes come from the bundles' descriptions: inputs the runtime could never make
    // are refused here rather than when the first window is embedded.
    if (auto problem = tolvek::ml::tensorSizeProblem(fbankInputShape, sizeof(float))) {
        refuse(logger, "FBANK model's `audio` input " + *problem);
    }
    if (auto problem = tolvek::ml::tensorSizeProblem(weightInputShape, sizeof(float))) {
        refuse(logger, "Embedding model's `weights` input " + *problem);
    }
    // Clamped to 1 through 32, so a configured 0 becomes 1 and 64 becomes 32.
    modelBatchLimit = std::min<int64_t>(32, std::max<int64_t>(1, this->config.embedding.batchSize));
    // Only the name is checked here; runEmbeddingModel checks the element type and count on each
    // output.
    if (!find(embedding.outputDescriptionsByName, "embedding"))
        refuse(logger, "Embedding model missing `embedding` multiarray output");

    logger.debug("Offline embedding configured with FBANK input " + fbankInputName + "[" + joinedShape(fbankInputShape) + "] \u2192 " +
                 fbankOutputName + "; embedding consumes " + fbankFeatureName + " + " + weightInputName + "[" +
                 joinedShape(weightInputShape) + "] (frames=" + std::to_string(weightFrameCount) +
                 "), maxBatch=" + std::to_string(modelBatchLimit) + ", output=" + embeddingOutputName);
}

// A negative window counts as 0, which keeps the result usable as a buffer size. In embedSpan a
// zero window ends in the empty-span error.
int64_t OfflineEmbeddingExtractor::windowSamples() const { return std::max<int64_t>(config.samplesPerWindow(), 0); }

// Tries the last dimension, then the one before it, then the fallback, taking the first positive
// value. So [1, 589] and [1, 589, -1] both give 589, while [1, -1, -1] gives the fallback.
int64_t OfflineEmbeddingExtractor::resolveElementCount(const std::optional<MLMultiArrayConstraint>& constraint, int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Finds the rank from the first enumerated shape, then the plain shape, then the number of size
// ranges. This must stay the same order as in sanitizedShape, so that the fallback is sized for
// the shape it fills in. A result of 0 means nothing was described, and the constructor raises it
// to its minimum rank.
int64_t OfflineEmbeddingExtractor::dimensionHint(const MLMultiArrayConstraint& constraint) {
    const auto& flex = constraint.shapeConstraint;
    if (!flex.enumeratedShapes.empty() && !flex.enumeratedShapes.front().empty()) {
        return static_cast<int64_t>(flex.enumeratedShapes.front().size());
    }
    if (!constraint.shape.empty()) return static_cast<int64_t>(constraint.shape.size());
    return static_cast<int64_t>(flex.sizeRangeForDimension.size());
}

namespace {
// Indexes past the end repeat the last fallback size, and an empty fallback gives 1.
int64_t fallbackDimension(const std::vector<int64_t>& fallback, size_t i) {
    if (fallback.empty()) return 1;
    return i < fallback.size() ? fallback[i] : fallback.back();
}
} // namespace

std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<int64_t>& shape,
                                                               const std::vector<int64_t>& fallback) {
    if (shape.empty()) {
        std::vector<int64_t> result = fallback;
        for (auto& d : result) d = std::max<int64_t>(d, 1);
        return result;
    }
    std::vector<int64_t> result(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        // Only non-positive sizes are replaced, each by the fallback size at the same index, so no
        // result is below 1. With the fallback [1, 1, 160000], the shape [1, 1, -1] becomes [1, 1,
        // 160000].
        result[i] = shape[i] > 0 ? shape[i] : std::max<int64_t>(1, fallbackDimension(fallback, i));
    }
    return result;
}

std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const MLMultiArrayConstraint& constraint,
                                                               const std::vector<int64_t>& fallback) {
    const auto& flex = constraint.shapeConstraint;
    if (!flex.enumeratedShapes.empty() && !flex.enumeratedShapes.front().empty()) {
        return sanitizedShape(flex.enumeratedShapes.front(), fallback);
    }
    if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
    if (!flex.sizeRangeForDimension.empty()) {
        std::vector<int64_t> result;
        for (size_t i = 0; i < flex.sizeRangeForDimension.size(); ++i) {
            const int64_t lower = flex.sizeRangeForDimension[i].lowerBound;
            // Takes the smallest size the range allows, or the fallback when the lower bound is
            // not positive. Lower bounds 1, 1 and 0 with the fallback [1, 1, 160000] give [1, 1,
            // 160000].
            result.push_back(std::max<int64_t>(1, lower > 0 ? lower : fallbackDimension(fallback, i)));
        }
        return result;
    }
    return sanitizedShape(std::vector<int64_t>{}, fallback);
}

MLMultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunkPointer, int64_t length) const {
    auto array = memoryOptimizer->createAlignedArray(fbankInputShape, MLMultiArrayDataType::float32);
    // Bounded by the tensor, by the count settled at construction and by what the caller has. The
    // floor of 0 keeps a negative length from wrapping in the size_t cast.
    const int64_t n = std::max<int64_t>(0, std::min({array.count(), audioSampleCount, length}));
    if (n > 0) memoryOptimizer->optimizedCopy({chunkPointer, static_cast<size_t>(n)}, array, 0, false);
    return array;
}

MLMultiArray OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
    auto array = memoryOptimizer->createAlignedArray(weightInputShape, MLMultiArrayDataType::float32);
    // Weights beyond weightFrameCount are dropped, and a shorter vector fills only the front of
    // the tensor.
    const int64_t n = std::min({array.count(), weightFrameCount, static_cast<int64_t>(weights.size())});
    if (n > 0) memoryOptimizer->optimizedCopy({weights.data(), static_cast<size_t>(n)}, array, 0, false);
    return array;
}

std::vector<MLMultiArray> OfflineEmbeddingExtractor::runFbankBatch(const std::vector<MLMultiArray>& audioArrays) const {
    if (audioArrays.empty()) return {};
    std::vector<std::shared_ptr<const tolvek::ml::MLFeatureProvider>> inputs;
    inputs.reserve(audioArrays.size());
    for (const auto& array : audioArrays) {
        inputs.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            std::map<std::string, MLFeatureValue>{{fbankInputName, MLFeatureValue(array)}}));
    }
    const auto results = fbankModel->predictions(inputs);
    // Outputs are matched to windows by position, so a differing count would pair features with
    // the wrong audio. The whole batch is refused instead, as it is when a single output is
    // missing.
    if (results.size() != audioArrays.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.size()) + " outputs for " +
                                                        std::to_string(audioArrays.size()) + " inputs");
    }
    std::vector<MLMultiArray> outputs;
    outputs.reserve(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        const auto value = results[i] ? results[i]->featureValue(fbankOutputName) : std::nullopt;
        const auto array = value ? value->multiArrayValue() : std::nullopt;
        if (!array) {
            throw OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName + " output at batch index " +
                                                            std::to_string(i));
        }
        outputs.push_back(*array);
    }
    return outputs;
}

MLMultiArray OfflineEmbeddingExtractor::runFbankModel(const MLMultiArray& audioArray) const {
    // Goes through the batch path, so a missing output is reported at batch index 0.
    auto outputs = runFbankBatch({audioArray});
    if (outputs.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return outputs.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const MLMultiArray& fbankFeatures,
                                                                const MLMultiArray& weightsArray) const {
    ZeroCopyDiarizerFeatureProvider input(
        {{fbankFeatureName, MLFeatureValue(fbankFeatures)}, {weightInputName, MLFeatureValue(weightsArray)}});
    const auto output = embeddingModel->prediction(input);
    // A null result, an absent name and a value that is not an array all end as an empty optional,
    // so one check covers them.
    const auto value = output ? output->featureValue(embeddingOutputName) : std::nullopt;
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName + " output");
    // Read through the array's own element type and strides, and only an embedding of the
    // size the PLDA stage takes.
    if (array->dataType() == MLMultiArrayDataType::int32 || array->count() != PLDATransform::embeddingDimension) {
        throw OfflineDiarizationError::processingFailed("Embedding model output " + embeddingOutputName + " holds " +
                                                        std::to_string(array->count()) + " " +
                                                        tolvek::ml::dataTypeName(array->dataType()) + " values; expected " +
                                                        std::to_string(PLDATransform::embeddingDimension) + " floats");
    }
    return array->toFloats();
}

std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds) const {
    const auto rate = static_cast<double>(config.segmentation.sampleRate);
    const auto startSample = roundedSample(startSeconds * rate);
    const auto endSample = roundedSample(endSeconds * rate);
    const int64_t window = windowSamples();
    int64_t start = 0, count = 0;
    if (startSample && endSample) {
        // The end is cut to the available audio, the start raised to 0 and the length limited to
        // one window. At 16 kHz with 5 s of audio, a span from 4 s to 6 s gives start 64000, end
        // 80000 and count 16000.
        const int64_t end = std::min(*endSample, audioSource.sampleCount());
        start = std::max<int64_t>(*startSample, 0);
        count = std::min(end - start, window);
    }
    if (count < 1) {
        throw OfflineDiarizationError::processingFailed("embedSpan: empty span [" + tolvek::text::swiftText(startSeconds) + "s, " +
                                                        tolvek::text::swiftText(endSeconds) + "s)");
    }
    std::vector<float> buffer(static_cast<size_t>(window), 0.0f);
    audioSource.copySamples(buffer.data(), start, count);
    const auto features = runFbankModel(prepareFbankInput(buffer.data(), count));
    // Marks the share of frames that real audio covers: 64000 samples in a window of 160000 give
    // 0.4 × 589 = 235.6, so 236 frames get weight 1 and 353 stay 0. The clamp leaves a very short
    // span at least one active frame. The window cannot be zero here, since count is at least 1
    // and never exceeds it.
    const double share = static_cast<double>(count) / static_cast<double>(window) * static_cast<double>(weightFrameCount);
    const auto active = std::clamp<int64_t>(static_cast<int64_t>(std::round(share)), 1, weightFrameCount);
    std::vector<float> weights(static_cast<size_t>(weightFrameCount), 0.0f);
    std::fill(weights.begin(), weights.begin() + active, 1.0f);
    return runEmbeddingModel(features, prepareWeightsInput(weights));
}

std::optional<OfflineEmbeddingExtractor::ChosenMask> OfflineEmbeddingExtractor::chooseMask(
    const std::vector<std::vector<float>>& speakerWeights, size_t speaker, double frameDuration, const OfflineDiarizerConfig& config) {
    const size_t frames = speakerWeights.size();
    if (frames == 0) return std::nullopt;
    const size_t speakers = speakerWeights.front().size();
    auto weightAt = [&](size_t f, size_t s) {
        const auto& row = speakerWeights[f];
        // A short row reads as weight 0, so a speaker column that exists in no row sums to 0 and
        // is dropped below.
        return s < row.size() ? row[s] : 0.0f;
    };
    std::vector<float> mask(frames);
    float fullSum = 0.0f;
    for (size_t f = 0; f < frames; ++f) fullSum += mask[f] = weightAt(f, speaker);
    // Written as a negated comparison so that a NaN sum is dropped too.
    if (!(fullSum > 0.0f)) return std::nullopt;

    std::vector<float> clean = mask;
    if (config.embedding.excludeOverlap) {
        for (size_t f = 0; f < frames; ++f) {
            size_t active = 0;
            for (size_t s = 0; s < speakers; ++s) active += weightAt(f, s) > 0.001f ? 1 : 0;
            // Zeroed only in the overlap-free copy when two or more speakers exceed 0.001; `mask`
            // keeps the original weight for the fallback.
            if (active >= 2) clean[f] = 0.0f;
        }
    }
    float cleanSum = 0.0f;
    for (float value : clean) cleanSum += value;
    // A local speaker needs overlap-free weight worth a fifth of the window.
    if (cleanSum < 0.2f * static_cast<float>(frames)) return std::nullopt;

    float minimumActive = 1.0f;
    if (frameDuration > 0) {
        // Converts the minimum duration to frames, rounding up: 1.0 s at 0.03 s per frame is 33.3,
        // so 34. The sum it is compared with adds up weights, so half-weighted frames count half.
        minimumActive = std::max(1.0f, static_cast<float>(std::ceil(config.embedding.minSegmentDurationSeconds / frameDuration)));
    }
    ChosenMask chosen;
    // The fallback is reached only when this minimum exceeds a fifth of the frames. With 100
    // frames and a minimum of 34, an overlap-free sum of 25 passes the earlier limit of 20 but
    // fails here, so the full mask is used.
    if (cleanSum >= minimumActive) {
        chosen.mask = std::move(clean);
        chosen.sum = cleanSum;
    } else {
        chosen.mask = std::move(mask);
        chosen.sum = fullSum;
        chosen.fallback = true;
    }
    const auto first = std::find_if(chosen.mask.begin(), chosen.mask.end(), [](float v) { return v > 0.001f; });
    if (first != chosen.mask.end()) {
        chosen.startFrame = first - chosen.mask.begin();
        const auto last = std::find_if(chosen.mask.rbegin(), chosen.mask.rend(), [](float v) { return v > 0.001f; });
        // endFrame is inclusive. If frames 3 to 6 of 10 are active, the reverse search stops at
        // index 6, the distance to rend is 7, and subtracting 1 gives 6.
        chosen.endFrame = static_cast<int64_t>(chosen.mask.rend() - last) - 1;
    }
    chosen.endFrame = std::max(chosen.endFrame, chosen.startFrame);
    return chosen;
}

void OfflineEmbeddingExtractor::emitProfileLog(const std::string& message) { emitDiarizerProfileLog(message, profilingLogger()); }

} // namespace kelvane
