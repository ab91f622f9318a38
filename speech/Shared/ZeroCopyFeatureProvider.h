#pragma once

#include "platform/ml/MLFeatureValue.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvane {

using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;

// Hands one model's output to the next model as input without copying: the feature values
// (and the arrays inside them) are shared. Immutable after construction.
class ZeroCopyFeatureProvider : public tolvek::ml::MLDictionaryFeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, MLFeatureValue> features)
        : MLDictionaryFeatureProvider(std::move(features)) {}

    // A provider whose only feature is the source's `outputName` under `inputName`; none
    // when the source lacks that output.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const MLFeatureProvider& source, const std::string& outputName,
                                                          const std::string& inputName);
};

} // namespace kelvane
