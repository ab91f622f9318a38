/*
 * Builds model inputs for diarization, either by passing one model's output on under a new name or
 * by pairing waveforms with masks.
 */
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>

namespace kelvane {

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const MLFeatureProvider& source, const std::string& outputName, const std::string& inputName,
    std::map<std::string, MLFeatureValue> additionalFeatures) {
    auto value = source.featureValue(outputName);
    // Null is the only sign of a missing output, so callers must test the result before using it.
    if (!value) return nullptr;
    // Assignment through the index, unlike insert, lets the chained output win over a feature
    // already under that name.
    additionalFeatures[inputName] = *value;
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<MLMultiArray>& waveforms, const std::vector<MLMultiArray>& masks) {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    // Three waveforms with two masks give two providers; the third waveform is left out.
    const std::size_t pairs = std::min(waveforms.size(), masks.size());
    for (std::size_t i = 0; i < pairs; ++i)
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            std::map<std::string, MLFeatureValue>{{"waveform", MLFeatureValue(waveforms[i])}, {"mask", MLFeatureValue(masks[i])}}));
    return providers;
}

} // namespace kelvane
