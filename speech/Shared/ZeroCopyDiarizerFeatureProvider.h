#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvane {

using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLMultiArray;

// The diarizers' zero-copy provider: a fixed map of feature values, shared, never copied.
class ZeroCopyDiarizerFeatureProvider : public tolvek::ml::MLDictionaryFeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, MLFeatureValue> features)
        : MLDictionaryFeatureProvider(std::move(features)) {}

    // `additionalFeatures` plus the source's `outputName` under `inputName` (replacing a
    // feature of that name); none when the source lacks that output.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const MLFeatureProvider& source, const std::string& outputName,
                                                                  const std::string& inputName,
                                                                  std::map<std::string, MLFeatureValue> additionalFeatures = {});
    // One provider with "waveform" and "mask" per pair, as many as the shorter list.
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(const std::vector<MLMultiArray>& waveforms,
                                                                                       const std::vector<MLMultiArray>& masks);
};

} // namespace kelvane
