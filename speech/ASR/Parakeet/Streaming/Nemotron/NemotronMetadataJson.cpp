#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataJson.h"

#include "platform/io/FileInput.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/TensorLimit.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronModelBounds.h"
#include "speech/Shared/ModelFileLimits.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <system_error>

namespace kelvane::nemotron_metadata {

namespace fs = std::filesystem;

namespace {

// Builds the document as nlohmann's own parser does, and keeps the text of each number it
// can hold only as a double, which the document alone would give back rounded ("1e+20" for
// "100000000000000000000").
class NumberTextParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

public:
    NumberTextParser(nlohmann::json& root, std::map<std::vector<std::string>, std::string>& texts) : Base(root), texts_(texts) {}

    bool null() { return Base::null() && consumed(); }
    bool boolean(bool value) { return Base::boolean(value) && consumed(); }
    bool number_integer(number_integer_t value) { return Base::number_integer(value) && consumed(); }
    bool number_unsigned(number_unsigned_t value) { return Base::number_unsigned(value) && consumed(); }
    bool number_float(number_float_t value, const string_t& text) {
        std::vector<std::string> path;
        for (const Level& level : levels_) path.push_back(level.array ? std::to_string(level.index) : level.key);
        texts_[std::move(path)] = text;
        return Base::number_float(value, text) && consumed();
    }
    bool string(string_t& value) { return Base::string(value) && consumed(); }
    bool binary(binary_t& value) { return Base::binary(value) && consumed(); }
    bool start_object(std::size_t count) {
        levels_.push_back({});
        return Base::start_object(count);
    }
    bool key(string_t& name) {
        levels_.back().key = name;
        return Base::key(name);
    }
    bool end_object() {
        levels_.pop_back();
        return Base::end_object() && consumed();
    }
    bool start_array(std::size_t count) {
        levels_.push_back({true});
        return Base::start_array(count);
    }
    bool end_array() {
        levels_.pop_back();
        return Base::end_array() && consumed();
    }

private:
    struct Level {
        bool array = false;
        std::size_t index = 0;
        std::string key;
    };
    // A value has taken its place in the array or object that holds it.
    bool consumed() {
        if (!levels_.empty() && levels_.back().array) ++levels_.back().index;
        return true;
    }

    std::map<std::vector<std::string>, std::string>& texts_;
    std::vector<Level> levels_;
};

enum class Integral { no, yes, beyond64Bits };

// Whether a JSON number is an integer, and the integer when it fits 64 bits.
Integral integerOf(const nlohmann::json& value, std::int64_t& number) {
    if (value.is_number_unsigned()) {
        const auto unsignedNumber = value.get<std::uint64_t>();
        if (unsignedNumber > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Integral::beyond64Bits;
        number = static_cast<std::int64_t>(unsignedNumber);
        return Integral::yes;
    }
    if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
        return Integral::yes;
    }
    if (!value.is_number_float()) return Integral::no;
    const double real = value.get<double>();
    if (!std::isfinite(real)) return Integral::beyond64Bits;
    if (std::trunc(real) != real) return Integral::no;
    // 2^63 is the first double past the int64 range.
    if (real < -9223372036854775808.0 || real >= 9223372036854775808.0) return Integral::beyond64Bits;
    number = static_cast<std::int64_t>(real);
    return Integral::yes;
}

// The integer at `path` (`value` itself), nothing for any other kind of value; a number
// beyond 64 bits is refused under `key` with its text as written.
std::optional<std::int64_t> integerIn(const MetadataObject& object, const nlohmann::json& value, const char* key,
                                      const std::vector<std::string>& path) {
    const auto text = object.numberTexts.find(path);
    const bool written = text != object.numberTexts.end();
    // Digits alone that JSON could hold only as a double lie beyond 64 bits, even where the
    // double rounds into the range ("-9223372036854775809").
    const bool digitsOnly = written && text->second.find_first_of(".eE") == std::string::npos;
    std::int64_t number = 0;
    const Integral integral = digitsOnly ? Integral::beyond64Bits : integerOf(value, number);
    if (integral == Integral::yes) return number;
    if (integral == Integral::no) return std::nullopt;
    throw ASRError::processingFailed(object.refusal + key + " " + (written ? text->second : value.dump()));
}

} // namespace

MetadataObject readObject(const fs::path& file, const std::string& invalidFormatMessage, const std::string& refusal) {
    const std::string text = tolvek::io::readWholeFileOrThrow(file, ModelFileLimits::description, "cannot read");
    MetadataObject object;
    object.refusal = refusal;
    NumberTextParser parser(object.json, object.numberTexts);
    nlohmann::json::sax_parse(text, &parser); // a parse error is thrown as nlohmann::json::parse(text) throws it
    if (!object.json.is_object()) throw ASRError::processingFailed(invalidFormatMessage);
    return object;
}

std::optional<std::int64_t> integerAt(const MetadataObject& object, const char* key) {
    const auto found = object.json.find(key);
    return found == object.json.end() ? std::nullopt : integerIn(object, *found, key, {key});
}

std::optional<std::vector<std::int64_t>> integersAt(const MetadataObject& object, const char* key) {
    const auto found = object.json.find(key);
    if (found == object.json.end() || !found->is_array()) return std::nullopt;
    std::vector<std::int64_t> values;
    // Every element is looked at, so one beyond 64 bits is refused even after a string.
    bool integral = true;
    for (std::size_t k = 0; k < found->size(); ++k) {
        const auto value = integerIn(object, (*found)[k], key, {key, std::to_string(k)});
        if (!value) integral = false;
        else values.push_back(*value);
    }
    if (!integral) return std::nullopt;
    return values;
}

std::optional<std::map<std::string, std::int64_t>> integerMapAt(const MetadataObject& object, const char* key) {
    const auto found = object.json.find(key);
    if (found == object.json.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, std::int64_t> values;
    bool integral = true;
    for (const auto& [name, element] : found->items()) {
        const auto value = integerIn(object, element, key, {key, name});
        if (!value) integral = false;
        else values.emplace(name, *value);
    }
    if (!integral) return std::nullopt;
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
