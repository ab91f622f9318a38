#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

// The steps the whole-utterance recognizers share: a waveform preprocessor that gives
// feature frames, and an encoder input padded to a fixed number of frames. `family` names
// the model family in messages ("Paraformer", "SenseVoice").
namespace FeatureFrames {

// Runs the preprocessor on "waveform" [1, N] float32 (every sample × `scale`) and returns
// its "features", checked to be [1, T, at least `featureDim`]. Empty audio throws
// ASRError::invalidAudioData before the model runs; a missing output throws
// ASRError::processingFailed("<family> preprocessor produced no `features`"), a smaller one
// ASRError::processingFailed naming its shape.
tolvek::ml::MLMultiArray runPreprocessor(const tolvek::ml::MLModel& preprocessor, const std::vector<float>& audio, float scale,
                                         std::int64_t featureDim, const std::string& family);

// The frame count T of checked features.
inline std::int64_t frameCount(const tolvek::ml::MLMultiArray& features) { return features.shape()[1]; }

// Throws ASRError::processingFailed("audio too long: <T> feature frames; <family> accepts at
// most <limit> (about <s> s)") when T exceeds the limit (a frame is 60 ms of audio).
void requireWithinLimit(std::int64_t frames, std::int64_t limit, const std::string& family);

// [1, bucket, featureDim] float32: the first `frames` frames of the features, then zeros.
tolvek::ml::MLMultiArray paddedFrames(const tolvek::ml::MLMultiArray& features, std::int64_t frames, std::int64_t bucket,
                                      std::int64_t featureDim);

// [1] int32 holding `value`.
tolvek::ml::MLMultiArray scalarInt32(std::int32_t value);

// The named output as a multi-array, or ASRError::processingFailed("<family> <stage>
// produced no `<name>`").
tolvek::ml::MLMultiArray requiredOutput(const tolvek::ml::MLFeatureProvider& result, const std::string& name,
                                        const std::string& family, const std::string& stage);

// Throws ASRError::processingFailed("<family> <stage> output `<name>` has shape [..] and
// strides [..]; expected at least [..]") unless outputCovers(array, minimum).
void requireCovers(const tolvek::ml::MLMultiArray& array, const std::vector<std::int64_t>& minimum, const std::string& name,
                   const std::string& family, const std::string& stage);

} // namespace FeatureFrames

} // namespace kelvane
