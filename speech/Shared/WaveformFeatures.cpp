/*
 * Copies audio samples, scaled, into a new model input array and takes a named array out of a
 * model's prediction.
 */
#include "speech/Shared/WaveformFeatures.h"

namespace kelvane {

using tolvek::ml::MLMultiArray;

MLMultiArray scaledWaveform(std::span<const float> samples, float scale) {
    MLMultiArray waveform({1, static_cast<std::int64_t>(samples.size())}, tolvek::ml::MLMultiArrayDataType::float32);
    auto* data = static_cast<float*>(waveform.dataPointer());
    // At the default scale 0.5 becomes 16384; nothing is clipped, so samples beyond ±1 leave the
    // 16-bit range.
    for (std::size_t i = 0; i < samples.size(); ++i) data[i] = samples[i] * scale;
    return waveform;
}

std::optional<MLMultiArray> multiArrayOutput(const tolvek::ml::MLFeatureProvider& prediction, const std::string& name) {
    if (auto value = prediction.featureValue(name)) return value->multiArrayValue();
    return std::nullopt;
}

} // namespace kelvane
