/*
 * Runs audio through two models in turn, the preprocessor's "features" becoming the network's
 * "feats", and scales the resulting vector to unit length. The file overload only converts the
 * audio and then calls the span overload, which takes the lock for its whole run. That lock is not
 * recursive, so code holding it must not call embed. cosine relies on the scaling done here and
 * does none itself.
 */
#include "speech/Speaker/CampPlusEmbedder.h"

#include "platform/ml/MLFeatureValue.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/WaveformFeatures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

std::shared_ptr<CampPlusEmbedder> CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler) {
    return std::make_shared<CampPlusEmbedder>(CampPlusModels::load(CampPlusModels::download(false, progressHandler)));
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    const MLMultiArray waveform = scaledWaveform(audio);
    const auto features =
        multiArrayOutput(*models_.preprocessor->prediction(MLDictionaryFeatureProvider::of({{"waveform", waveform}})), "features");
    if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
    const auto embedding =
        multiArrayOutput(*models_.model->prediction(MLDictionaryFeatureProvider::of({{"feats", *features}})), "embedding");
    if (!embedding) throw ASRError::processingFailed("CAM++ produced no `embedding`");
    const std::int64_t count = embedding->count();
    // A longer output is accepted: all its values are returned and all count towards the norm.
    if (count < embeddingDim) {
        throw ASRError::processingFailed("CAM++ `embedding` holds " + std::to_string(count) + " values; at least " +
                                         std::to_string(embeddingDim) + " expected");
    }

    std::vector<float> values(static_cast<std::size_t>(count));
    // A raw copy fits only packed float32 data; other element types or strided arrays are read one
    // by one and converted.
    if (embedding->dataType() == MLMultiArrayDataType::float32 && embedding->isContiguous()) {
        std::memcpy(values.data(), embedding->dataPointer(), values.size() * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>((*embedding)[i]);
    }
    float sumOfSquares = 0.0f;
    for (float v : values) sumOfSquares += v * v;
    // The floor avoids dividing zero by zero, which would fill the vector with NaN. For values 3
    // and 4 the norm is 5 and the result 0.6 and 0.8.
    const float norm = std::max(std::sqrt(sumOfSquares), 1e-9f);
    for (float& v : values) v /= norm;
    return values;
}

std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioURL) {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL.string());
    return embed(samples);
}

float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
    // Values past the shorter length are ignored. Vectors not yet scaled give a plain dot product:
    // {3, 4} with itself yields 25, not 1.
    const std::size_t n = std::min(a.size(), b.size());
    float dot = 0.0f;
    for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
    return dot;
}

} // namespace kelvane
