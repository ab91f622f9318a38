/*
 * Reads typed values out of a variant and serves them by name from a map. On a type mismatch the
 * getters convert between the two number types or give an empty result, so callers need type() to
 * tell a real 0 from a value of another kind. The provider is filled by its constructors and its
 * methods only read it.
 */
#include "platform/ml/MLFeatureValue.h"

#include "platform/ml/MLModelError.h"

namespace tolvek::ml {

// The case numbers follow the order of the alternatives in value_, so both must change together. A
// null array still reports multiArray, though multiArrayValue() returns nothing for it.
MLFeatureType MLFeatureValue::type() const {
    switch (value_.index()) {
    case 1: return MLFeatureType::multiArray;
    case 2: return MLFeatureType::int64;
    case 3: return MLFeatureType::double_;
    case 4: return MLFeatureType::string;
    default: return MLFeatureType::invalid;
    }
}

std::optional<MLMultiArray> MLFeatureValue::multiArrayValue() const {
    if (auto* array = std::get_if<MLMultiArray>(&value_); array && !array->isNull()) return *array;
    return std::nullopt;
}

std::int64_t MLFeatureValue::int64Value() const {
    if (auto* v = std::get_if<std::int64_t>(&value_)) return *v;
    // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (auto* v = std::get_if<double>(&value_)) return static_cast<std::int64_t>(*v);
    return 0;
}

double MLFeatureValue::doubleValue() const {
    if (auto* v = std::get_if<double>(&value_)) return *v;
    if (auto* v = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*v);
    return 0;
}

std::string MLFeatureValue::stringValue() const {
    if (auto* v = std::get_if<std::string>(&value_)) return *v;
    return {};
}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary,
                                                         std::vector<std::string> order)
    : dictionary_(std::move(dictionary)), order_(std::move(order)) {}

MLDictionaryFeatureProvider MLDictionaryFeatureProvider::of(const std::map<std::string, MLMultiArray>& arrays) {
    std::map<std::string, MLFeatureValue> values;
    for (const auto& [name, array] : arrays) values.emplace(name, MLFeatureValue(array));
    return MLDictionaryFeatureProvider(std::move(values));
}

std::vector<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(dictionary_.size());
    for (const auto& name : order_)
        if (dictionary_.count(name)) names.push_back(name);
    // With values a, b and c, the order {c, a} finds two of three names, so the map's own a, b, c
    // is returned instead.
    if (names.size() == dictionary_.size()) return names;
    names.clear();
    for (const auto& entry : dictionary_) names.push_back(entry.first);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto it = dictionary_.find(name);
    if (it == dictionary_.end()) return std::nullopt;
    return it->second;
}

} // namespace tolvek::ml
