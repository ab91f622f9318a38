#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvek::ml {

enum class MLFeatureType { invalid, int64, double_, string, multiArray, state };

// One named value handed to or returned by a model. Multi-arrays are held by reference:
// copying a feature value shares the array.
class MLFeatureValue {
public:
    MLFeatureValue() = default;
    explicit MLFeatureValue(MLMultiArray array) : value_(std::move(array)) {}
    static MLFeatureValue int64(std::int64_t value) {
        MLFeatureValue v;
        v.value_ = value;
        return v;
    }
    static MLFeatureValue double_(double value) {
        MLFeatureValue v;
        v.value_ = value;
        return v;
    }
    static MLFeatureValue string(std::string value) {
        MLFeatureValue v;
        v.value_ = std::move(value);
        return v;
    }

    MLFeatureType type() const;
    // The array, or nothing when this value is not a multi-array.
    std::optional<MLMultiArray> multiArrayValue() const;
    std::int64_t int64Value() const;
    double doubleValue() const;
    std::string stringValue() const;

private:
    std::variant<std::monostate, MLMultiArray, std::int64_t, double, std::string> value_;
};

// Anything that answers feature values by name. A model asks only for the names its
// description declares.
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    // The names this provider holds, each once, in the provider's own order.
    virtual std::vector<std::string> featureNames() const = 0;
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

// A provider over a fixed map of names to values (names in ascending order).
class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    MLDictionaryFeatureProvider() = default;
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary) : dictionary_(std::move(dictionary)) {}
    // Keeps `order` as the order of `featureNames()` (the model's output order).
    MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary, std::vector<std::string> order);
    static MLDictionaryFeatureProvider of(const std::map<std::string, MLMultiArray>& arrays);

    std::vector<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
    const std::map<std::string, MLFeatureValue>& dictionary() const { return dictionary_; }

private:
    std::map<std::string, MLFeatureValue> dictionary_;
    std::vector<std::string> order_;
};

using MLFeatureProviderRef = std::shared_ptr<const MLFeatureProvider>;

} // namespace tolvek::ml
