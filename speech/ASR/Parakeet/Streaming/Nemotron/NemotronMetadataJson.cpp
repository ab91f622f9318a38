#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataJson.h"

#include "platform/io/FileInput.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/TensorLimit.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronModelBounds.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <system_error>

namespace kelvane::nemotron_metadata {

namespace fs = std::filesystem;

nlohmann::json readObject(const fs::path& file, const std::string& invalidFormatMessage) {
    nlohmann::json json = nlohmann::json::parse(tolvek::io::readWholeFileOrThrow(file, "cannot read"));
    if (!json.is_object()) throw ASRError::processingFailed(invalidFormatMessage);
    return json;
}

std::optional<std::int64_t> integerOf(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is the first double past the int64 range.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0)
            return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::int64_t> integerAt(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? std::nullopt : integerOf(*found);
}

std::optional<std::vector<std::int64_t>> integersAt(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<std::int64_t> values;
    for (const auto& element : *found) {
        const auto value = integerOf(element);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

std::optional<std::map<std::string, std::int64_t>> integerMapAt(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> values;
    for (const auto& [name, element] : found->items()) {
        const auto value = integerOf(element);
        if (!value) return std::nullopt;
        values.emplace(name, *value);
    }
    return values;
}

std::optional<std::int64_t> checkedSum(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
    return result;
}

std::optional<std::int64_t> checkedProduct(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
    return result;
}

std::optional<std::int64_t> float32Bytes(const std::vector<std::int64_t>& shape) {
    if (shape.empty()) return std::nullopt;
    std::optional<std::int64_t> bytes = 4;
    for (const std::int64_t dimension : shape) {
        if (dimension < 1) return std::nullopt;
        bytes = checkedProduct(*bytes, dimension);
        if (!bytes) return std::nullopt;
    }
    return bytes;
}

namespace {

// The constraint a model declares for an input or a state of that name.
const tolvek::ml::MLMultiArrayConstraint* declaredConstraint(const tolvek::ml::MLModel& model, const char* name) {
    const auto& description = model.modelDescription();
    for (const auto* features : {&description.inputDescriptionsByName, &description.stateDescriptionsByName}) {
        const auto found = features->find(name);
        if (found != features->end() && found->second.multiArrayConstraint) return &*found->second.multiArrayConstraint;
    }
    return nullptr;
}

// The key and value text that stand for an array: its whole shape's key, or the keyed
// dimension that `rejects` (the largest keyed one when none does).
std::string fieldOf(const SizedArray& array, const std::function<bool(std::size_t)>& rejects = nullptr) {
    if (array.shapeKey) return std::string(array.shapeKey) + " " + tolvek::ml::shapeText(array.shape);
    std::optional<std::size_t> chosen;
    for (std::size_t k = 0; k < array.shape.size() && k < array.keys.size(); ++k) {
        if (!array.keys[k]) continue;
        if (rejects && rejects(k)) return std::string(array.keys[k]) + " " + std::to_string(array.shape[k]);
        if (!chosen || array.shape[k] > array.shape[*chosen]) chosen = k;
    }
    if (!chosen) return tolvek::ml::shapeText(array.shape);
    return std::string(array.keys[*chosen]) + " " + std::to_string(array.shape[*chosen]);
}

} // namespace

void requireModelsTake(const std::vector<const tolvek::ml::MLModel*>& models, const std::vector<SizedArray>& arrays,
                       const std::string& refusal) {
    const auto refuse = [&](const std::string& what, const std::string& why) {
        throw ASRError::processingFailed(refusal + what + " (" + why + ")");
    };
    for (const SizedArray& array : arrays) {
        if (!array.input) continue;
        for (const tolvek::ml::MLModel* model : models) {
            const auto* constraint = model ? declaredConstraint(*model, array.input) : nullptr;
            if (!constraint || constraint->shapeConstraint.allows(array.shape, constraint->defaultShape)) continue;
            // The dimension to blame is one the model refuses even with every other at its default.
            const auto rejects = [&](std::size_t k) {
                if (array.shape.size() != constraint->defaultShape.size()) return true;
                std::vector<std::int64_t> trial = constraint->defaultShape;
                trial[k] = array.shape[k];
                return !constraint->shapeConstraint.allows(trial, constraint->defaultShape);
            };
            const std::string bundle =
                model->bundlePath().empty() ? std::string("the model") : model->bundlePath().filename().string();
            refuse(fieldOf(array, rejects), "input \"" + std::string(array.input) + "\" of " + bundle + " takes " +
                                                constraint->shapeConstraint.description(constraint->defaultShape));
        }
    }
    // What a model leaves open, and what no model takes, the runtime's limit bounds.
    const std::uint64_t limit = tolvek::ml::maxTensorBytes();
    std::uint64_t total = 0;
    const SizedArray* largest = nullptr;
    std::uint64_t largestBytes = 0;
    for (const SizedArray& array : arrays) {
        if (const auto problem = tolvek::ml::tensorSizeProblem(array.shape, sizeof(float)))
            refuse(fieldOf(array), "an array " + *problem);
        std::uint64_t bytes = sizeof(float);
        for (const std::int64_t d : array.shape) bytes *= static_cast<std::uint64_t>(std::max<std::int64_t>(d, 0));
        total += bytes;
        if (!largest || bytes > largestBytes) largest = &array, largestBytes = bytes;
    }
    if (largest && total > limit)
        refuse(fieldOf(*largest), "the arrays made from the file would take " + std::to_string(total) +
                                      " bytes in all, more than the limit of " + std::to_string(limit));
}

} // namespace kelvane::nemotron_metadata
