/*
 * Carries audio to the point where an encoder can take it: samples are scaled and run through the
 * preprocessor model, the features are checked, and their frames are copied into an array of fixed
 * size. The copy does not check the shape it is given, so the check in runPreprocessor has to come
 * before paddedFrames. Nothing is shared between calls, and the checks here report failure as
 * ASRError exceptions.
 */
#include "speech/ASR/Shared/FeatureFrames.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Shared/OutputArrays.h"

#include <algorithm>

namespace kelvane::FeatureFrames {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// A feature frame is six 10 ms frames stacked.
constexpr std::int64_t frameMilliseconds = 60;

} // namespace

MLMultiArray runPreprocessor(const MLModel& preprocessor, const std::vector<float>& audio, float scale, std::int64_t featureDim,
                             const std::string& family) {
    if (audio.empty()) throw ASRError::invalidAudioData();
    MLMultiArray waveform({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    float* samples = static_cast<float*>(waveform.dataPointer());
    std::transform(audio.begin(), audio.end(), samples, [scale](float s) { return s * scale; });
    const auto result = preprocessor.prediction(MLDictionaryFeatureProvider({{"waveform", MLFeatureValue(waveform)}}));
    MLMultiArray features = requiredOutput(*result, "features", family, "preprocessor");
    // The 0 accepts any number of frames, even none. A last dimension larger than featureDim
    // passes too; paddedFrames then takes just the first featureDim values of a frame.
    requireCovers(features, {1, 0, featureDim}, "features", family, "preprocessor");
    return features;
}

void requireWithinLimit(std::int64_t frames, std::int64_t limit, const std::string& family) {
    if (frames <= limit) return;
    // Integer division rounds the seconds down: a limit of 99 frames gives 99 * 60 / 1000 = 5, not
    // 5.94.
    throw ASRError::processingFailed("audio too long: " + std::to_string(frames) + " feature frames; " + family + " accepts at most " +
                                     std::to_string(limit) + " (about " + std::to_string(limit * frameMilliseconds / 1000) + " s)");
}

MLMultiArray paddedFrames(const MLMultiArray& features, std::int64_t frames, std::int64_t bucket, std::int64_t featureDim) {
    // The loops below write the first `used` frames and nothing more, so the padding relies on a
    // new array starting out as zeros.
    MLMultiArray speech({1, bucket, featureDim}, MLMultiArrayDataType::float32);
    float* out = static_cast<float*>(speech.dataPointer());
    // Frames beyond the bucket are dropped without an error; requireWithinLimit is what reports
    // audio that is too long.
    const std::int64_t used = std::min(frames, bucket);
    const std::int64_t frameStride = features.strides()[1];
    const std::int64_t valueStride = features.strides()[2];
    if (features.dataType() == MLMultiArrayDataType::float32 && valueStride == 1) {
        const float* in = static_cast<const float*>(features.dataPointer());
        // Strides count elements. With featureDim 560 and a frame stride of 576, frame 2 is read
        // from 1152 and written at 1120, so gaps between source rows are left behind.
        for (std::int64_t t = 0; t < used; ++t) std::copy_n(in + t * frameStride, featureDim, out + t * featureDim);
        return speech;
    }
    const FloatReader read(features);
    for (std::int64_t t = 0; t < used; ++t)
        for (std::int64_t j = 0; j < featureDim; ++j) out[t * featureDim + j] = read(t * frameStride + j * valueStride);
    return speech;
}

MLMultiArray scalarInt32(std::int32_t value) {
    MLMultiArray array({1}, MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(array.dataPointer())[0] = value;
    return array;
}

MLMultiArray requiredOutput(const MLFeatureProvider& result, const std::string& name, const std::string& family,
                            const std::string& stage) {
    const std::string message = family + " " + stage + " produced no `" + name + "`";
    const auto value = result.featureValue(name);
    if (!value) throw ASRError::processingFailed(message);
    // A value that is not a multi-array gets the same message as a missing one.
    const auto array = value->multiArrayValue();
    if (!array) throw ASRError::processingFailed(message);
    return *array;
}

void requireCovers(const MLMultiArray& array, const std::vector<std::int64_t>& minimum, const std::string& name,
                   const std::string& family, const std::string& stage) {
    if (outputCovers(array, minimum)) return;
    throw ASRError::processingFailed(family + " " + stage + " output " + outputShapeText(name, array) + "; expected at least " +
                                     tolvek::ml::shapeText(minimum));
}

} // namespace kelvane::FeatureFrames
