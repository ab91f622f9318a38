#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"

#include <optional>
#include <span>
#include <string>

namespace kelvane {

// A new [1, n] float32 array holding the samples × `scale` (models that take samples in the
// 16-bit range are given 32768).
tolvek::ml::MLMultiArray scaledWaveform(std::span<const float> samples, float scale = 32768.0f);

// The named output of a prediction, when it holds a multi-array.
std::optional<tolvek::ml::MLMultiArray> multiArrayOutput(const tolvek::ml::MLFeatureProvider& prediction, const std::string& name);

} // namespace kelvane
