/*
 * Wraps one output of a prediction, renamed, as the sole input of the next model; a missing output
 * gives a null pointer that callers must test for.
 */
#include "speech/Shared/ZeroCopyFeatureProvider.h"

namespace kelvane {

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const MLFeatureProvider& source, const std::string& outputName,
                                                                        const std::string& inputName) {
    auto value = source.featureValue(outputName);
    if (!value) return nullptr;
    return std::make_shared<ZeroCopyFeatureProvider>(std::map<std::string, MLFeatureValue>{{inputName, *value}});
}

} // namespace kelvane
