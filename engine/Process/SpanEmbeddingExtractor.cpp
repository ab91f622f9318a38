/*
 * Computes a voiceprint for any span of a track straight from its audio. The span is cut into
 * consecutive windows; each goes through the filter bank model and then the embedding model, and
 * the window vectors are averaged by duration and scaled to unit length. The samples and models
 * live inside the window function that the factory builds, so they stay loaded between calls. A
 * span that cannot be embedded gives none, while a model without its expected output throws.
 */
#include "engine/Process/SpanEmbeddingExtractor.h"

#include "engine/Process/ModelStore.h"
#include "engine/Process/ProcessError.h"
#include "engine/Process/SegmentEmbeddings.h"
#include "engine/Process/StreamingResampler.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolvek::engine {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

// A window's worth of samples at the diarizer's default window length (160000).
std::int64_t windowSamples() {
    const auto& segmentation = kelvane::OfflineDiarizerConfig::defaultConfig().segmentation;
    return static_cast<std::int64_t>(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

// Seconds to a sample index, halves away from zero; none beyond the 64-bit range.
std::optional<std::int64_t> sampleIndex(double seconds) {
    const double index = std::round(seconds * StreamingResampler::outputRate);
    // The limit lies just under 2^63, beyond which the cast would be undefined. The negated form
    // also refuses NaN.
    if (!(std::fabs(index) < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(index);
}

// The default shape of a model input, or `fallback` when the input, its constraint or
// its shape is missing.
std::vector<std::int64_t> inputShape(const ml::MLModel& model, const std::string& name, std::vector<std::int64_t> fallback) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    auto it = inputs.find(name);
    if (it == inputs.end() || !it->second.multiArrayConstraint || it->second.multiArrayConstraint->defaultShape.empty())
        return fallback;
    return it->second.multiArrayConstraint->defaultShape;
}

std::optional<std::vector<float>> embedWindow(const std::vector<float>& samples, const kelvane::OfflineDiarizerModels& models,
                                              double start, double end) {
    const std::int64_t window = windowSamples();
    const auto s0 = sampleIndex(start), s1 = sampleIndex(end);
    if (!s0 || !s1) return std::nullopt;
    const auto total = static_cast<std::int64_t>(samples.size());
    const std::int64_t lo = std::max<std::int64_t>(*s0, 0);
    const std::int64_t hi = std::min(total, *s1);
    // A window that starts past the end of the track makes this negative, and one longer than the
    // model's window is cut to it; at 16 kHz, 1.0 to 1.5 s gives 8000 samples.
    const std::int64_t n = std::min(hi - lo, window);
    if (n < 1) return std::nullopt;

    MLMultiArray audio(inputShape(*models.fbankModel, "audio", {1, window}), MLMultiArrayDataType::float32);
    // Limited by the model's input size as well as by the samples left, so the copy stays inside
    // both buffers.
    const std::int64_t copied = std::min({audio.count(), n, total - lo});
    std::memcpy(audio.dataPointer(), samples.data() + lo, static_cast<std::size_t>(copied) * sizeof(float));
    const auto fbank = models.fbankModel->prediction(ml::MLDictionaryFeatureProvider::of({{"audio", audio}}));
    const auto features = fbank->featureValue("fbank_features");
    const auto featureArray = features ? features->multiArrayValue() : std::nullopt;
    if (!featureArray) throw ProcessError::invalid("FBANK model missing fbank_features output");

    const auto weightsShape = inputShape(*models.embeddingModel, "weights", {1, SpanEmbeddingExtractor::fallbackWeightFrames});
    // The last dimension is taken as the frame count; a size that is not positive falls back to
    // the constant.
    const std::int64_t frames = weightsShape.back() > 0 ? weightsShape.back() : SpanEmbeddingExtractor::fallbackWeightFrames;
    // Marks the share of frames that holds audio: with 100 frames, 80000 of 160000 samples give
    // 50. A very short piece would round to 0 and leave no active frame, so at least 1 is kept.
    const auto active = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::round(static_cast<double>(n) / static_cast<double>(window) * static_cast<double>(frames))), 1,
        frames);
    MLMultiArray weights(weightsShape, MLMultiArrayDataType::float32);
    std::fill_n(static_cast<float*>(weights.dataPointer()), std::min(weights.count(), active), 1.0f);

    const auto result = models.embeddingModel->prediction(
        ml::MLDictionaryFeatureProvider::of({{"fbank_features", *featureArray}, {"weights", weights}}));
    const auto output = result->featureValue("embedding");
    const auto embedding = output ? output->multiArrayValue() : std::nullopt;
    if (!embedding) throw ProcessError::invalid("Embedding model missing embedding output");
    std::vector<float> values = embedding->toFloats();
    // An unusable vector is an ordinary outcome here, unlike the missing outputs above, and makes
    // embed() give up the whole span.
    if (!SegmentEmbeddings::isUsable(values)) return std::nullopt;
    return values;
}

} // namespace

SpanEmbeddingExtractor SpanEmbeddingExtractor::production(const std::filesystem::path& systemTrack) {
    // Resampling comes first, so a track that cannot be read fails before the models are loaded.
    std::vector<float> samples = StreamingResampler::resampleTo16kMono(systemTrack);
    const ModelStore store(std::make_shared<ProcessProgress>(), ModelStore::defaultDirectory());
    return production(std::move(samples), store.loadDiarizer());
}

SpanEmbeddingExtractor SpanEmbeddingExtractor::production(std::vector<float> samples, kelvane::OfflineDiarizerModels models) {
    // Shared ownership lets copies of the extractor use one sample buffer instead of duplicating
    // the whole track.
    auto track = std::make_shared<const std::vector<float>>(std::move(samples));
    return {[track, models = std::move(models)](double start, double end) { return embedWindow(*track, models, start, end); }};
}

std::optional<std::vector<float>> SpanEmbeddingExtractor::embed(double start, double end) const {
    // Guarantees a finite, non-empty span, so the loop below can run its first window without a
    // test.
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || start >= end) return std::nullopt;
    std::vector<double> sum(SegmentEmbeddings::dimension, 0.0);
    double total = 0;
    double a = start;
    do {
        // The last window is cut at the end of the span: if the step were 10 s, a span of 0 to 25
        // s would give weights of 10, 10 and 5.
        const double windowEnd = std::min(a + windowStepSeconds, end);
        const auto vector = windowEmbedder(a, windowEnd);
        const double weight = windowEnd - a;
        // One window without a usable vector discards the span, so a result never rests on only
        // part of it.
        if (!vector || !SegmentEmbeddings::isUsable(*vector) || !(weight > 0)) return std::nullopt;
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += weight * (*vector)[i];
        total += weight;
        // Far beyond any track a step no longer moves the window; such spans have no voice.
        if (!(a + windowStepSeconds > a)) return std::nullopt;
        a += windowStepSeconds;
    } while (a < end);
    if (!(total > 0)) return std::nullopt;
    // The sum is not divided by the total weight, because scaling to unit length removes that
    // factor anyway.
    return SegmentEmbeddings::normalized(sum);
}

} // namespace tolvek::engine
