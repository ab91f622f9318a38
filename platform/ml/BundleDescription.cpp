/*
 * Turns the text of metadata.json into the description of one function, throwing at the first
 * fault so that a caller gets a complete result or none. The text is parsed once and the function
 * chosen; its states, inputs and outputs then go entry by entry through the same feature parser,
 * which checks types, shapes and flags before anything is stored. The states of the bundle's other
 * functions are parsed too, just to be compared with the chosen one's. Helpers share no state
 * beyond their arguments, and each check comes before the access that relies on it.
 */
#include "platform/ml/BundleDescription.h"

#include "platform/ml/MLModelError.h"
#include "platform/ml/TensorLimit.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace tolvek::ml {

using nlohmann::json;

namespace {

// Being noreturn, it lets the code after a failed check rely on what was checked.
[[noreturn]] void failDescription(const std::string& message) {
    throw MLModelError(MLModelError::Code::io, "metadata.json: " + message);
}

// Matches the spelling exactly, so "Float32" is refused; on false, type keeps its former value.
bool parseDataType(const std::string& text, MLMultiArrayDataType& type) {
    if (text == "float32") type = MLMultiArrayDataType::float32;
    else if (text == "float16") type = MLMultiArrayDataType::float16;
    else if (text == "float64") type = MLMultiArrayDataType::float64;
    else if (text == "int32") type = MLMultiArrayDataType::int32;
    else return false;
    return true;
}

// An empty list passes and gives a shape of rank 0. allowZero lowers the smallest size accepted
// from 1 to 0.
std::vector<std::int64_t> shapeFrom(const json& value, const std::string& where, bool allowZero) {
    if (!value.is_array() || value.size() > 16) failDescription(where + " must be a list of at most 16 sizes");
    std::vector<std::int64_t> shape;
    for (const auto& d : value) {
        // The type test comes first because get on a string would throw the JSON library's own
        // exception instead of an MLModelError. An unsigned number past the int64 range converts
        // to a negative one and so fails the lower bound.
        if (!d.is_number_integer() || d.get<std::int64_t>() < (allowZero ? 0 : 1) ||
            d.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
            failDescription(where + " holds a bad size");
        shape.push_back(d.get<std::int64_t>());
    }
    return shape;
}

// A missing key means false, but a key that is present with null, 0 or "true" is an error.
bool flag(const json& item, const char* key, const std::string& where) {
    if (!item.contains(key)) return false;
    if (!item[key].is_boolean()) failDescription(where + " " + key + " must be true or false");
    return item[key].get<bool>();
}

// What one entry yields, whichever section it stands in; the layout is kept for outputs and
// dropped for inputs and states.
struct Feature {
    MLFeatureDescription description;
    OutputLayout layout;
};

// Builds the constraint in a local and attaches it at the end. The default shape must be read
// before the flexible parts, which are checked against its rank and sizes.
Feature parseFeature(const json& item, const std::string& section, bool isState) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
        failDescription("every " + section + " entry needs a name");
    Feature f;
    f.description.name = item["name"].get<std::string>();
    const std::string where = section + " '" + f.description.name + "'";
    f.description.type = isState ? MLFeatureType::state : MLFeatureType::multiArray;
    MLMultiArrayConstraint constraint;
    // contains is asked first here and below because operator[] on a const JSON object has
    // undefined behaviour for a missing key.
    if (!item.contains("dataType") || !item["dataType"].is_string() ||
        !parseDataType(item["dataType"].get<std::string>(), constraint.dataType))
        failDescription(where + " needs a dataType of float32, float16, float64 or int32");
    if (!item.contains("shape")) failDescription(where + " needs a shape");
    constraint.defaultShape = shapeFrom(item["shape"], where + " shape", true);
    auto& flex = constraint.shapeConstraint;
    if (item.contains("enumeratedShapes")) {
        const auto& list = item["enumeratedShapes"];
        if (!list.is_array() || list.empty() || list.size() > 1024)
            failDescription(where + " enumeratedShapes must be a non-empty list");
        flex.type = MLMultiArrayShapeConstraint::Type::enumerated;
        for (const auto& s : list) {
            auto shape = shapeFrom(s, where + " enumerated shape", false);
            // An enumerated shape of [1, 80, 10] is refused when the default is [1, 80].
            if (shape.size() != constraint.defaultShape.size())
                failDescription(where + " enumerated shapes differ in rank from its shape");
            flex.enumeratedShapes.push_back(std::move(shape));
        }
    }
    if (item.contains("shapeRanges")) {
        // Refuses an entry with both keys; this works because the enumerated block above has
        // already set the type.
        if (flex.type != MLMultiArrayShapeConstraint::Type::unspecified)
            failDescription(where + " has both enumerated shapes and ranges");
        const auto& list = item["shapeRanges"];
        // Equal sizes here let the loop below use k as an index into both the ranges and the
        // default shape.
        if (!list.is_array() || list.size() != constraint.defaultShape.size())
            failDescription(where + " needs one range per dimension");
        flex.type = MLMultiArrayShapeConstraint::Type::range;
        for (std::size_t k = 0; k < list.size(); ++k) {
            const auto& r = list[k];
            if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer())
                failDescription(where + " ranges must be [lower, upper] pairs");
            MLMultiArrayShapeConstraint::SizeRange range{r[0].get<std::int64_t>(), r[1].get<std::int64_t>()};
            // An upper bound of -1 means no upper limit and skips the comparison: [1, -1] passes,
            // while [4, 2] and [0, -2] are refused.
            if (range.lowerBound < 0 || range.upperBound < -1 || (range.upperBound >= 0 && range.upperBound < range.lowerBound))
                failDescription(where + " has an empty or negative range");
            const auto d = constraint.defaultShape[k];
            // With a range of [8, -1] a default of 4 is refused by the lower bound alone; with [1,
            // 4] a default of 5 is refused by the upper.
            if (d < range.lowerBound || (range.upperBound >= 0 && d > range.upperBound))
                failDescription(where + " default shape lies outside its ranges");
            flex.sizeRangeForDimension.push_back(range);
        }
    }
    // A shape fixed in the description is refused at load when it could never be made.
    auto refuseLarge = [&](const std::vector<std::int64_t>& shape) {
        if (auto problem = tensorSizeProblem(shape, elementSize(constraint.dataType))) failDescription(where + " " + *problem);
    };
    // The default and each enumerated shape are tested with the entry's element size; the bounds
    // of ranges do not pass through this check.
    refuseLarge(constraint.defaultShape);
    for (const auto& shape : flex.enumeratedShapes) refuseLarge(shape);
    constraint.shape = constraint.defaultShape;
    // defaultShape keeps the declared sizes while shape shows which are open: [1, 80, 100] with
    // its last dimension open becomes [1, 80, 0].
    for (std::size_t k = 0; k < constraint.shape.size(); ++k)
        if (flex.isOpen(k)) constraint.shape[k] = 0;
    // Both flags are read for inputs and states as well, so a value that is not a boolean is
    // refused there too.
    f.layout.paddedRows = flag(item, "paddedRows", where);
    f.layout.transposed = flag(item, "transposed", where);
    f.description.multiArrayConstraint = constraint;
    return f;
}

// The states a function declares, by name (states are optional in a function entry).
std::map<std::string, Feature> statesOf(const json& function, const std::string& functionName) {
    std::map<std::string, Feature> states;
    if (!function.contains("states")) return states;
    if (!function["states"].is_array()) failDescription("states of function '" + functionName + "' must be a list");
    for (const auto& item : function["states"]) {
        Feature f = parseFeature(item, "states", true);
        // A copy, because f is moved into the map before the message about a duplicate may need
        // the name.
        const std::string name = f.description.name;
        if (f.description.multiArrayConstraint->shapeConstraint.type != MLMultiArrayShapeConstraint::Type::unspecified)
            failDescription("state '" + name + "' must have a fixed shape");
        if (!states.emplace(name, std::move(f)).second) failDescription("states names '" + name + "' twice");
    }
    return states;
}

// Both maps are sorted by name, so walking them in step pairs equal names: {a, b} against {a, c}
// fails at the second pair. Type and default shape must match; layout flags are not compared. The
// dereferences rely on parseFeature having set the constraint.
bool sameStates(const std::map<std::string, Feature>& a, const std::map<std::string, Feature>& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        const auto& x = *i->second.description.multiArrayConstraint;
        const auto& y = *j->second.description.multiArrayConstraint;
        if (i->first != j->first || x.dataType != y.dataType || x.defaultShape != y.defaultShape) return false;
    }
    return true;
}

} // namespace

BundleDescription parseBundleDescription(std::string_view text, const std::string& requestedFunction) {
    // With exceptions turned off, malformed text gives a discarded value, which the next check
    // turns into an MLModelError.
    const json metadata = json::parse(text, nullptr, false);
    if (metadata.is_discarded() || !metadata.is_object())
        throw MLModelError(MLModelError::Code::io, "metadata.json is not a JSON object");

    BundleDescription result;
    auto& d = result.description;
    // A text of the wrong type is passed over, unlike a creatorDefined value, which is refused.
    for (const char* key : {"author", "shortDescription", "version", "license"})
        if (metadata.contains(key) && metadata[key].is_string()) d.metadata[key] = metadata[key].get<std::string>();
    if (metadata.contains("creatorDefined")) {
        const auto& creator = metadata["creatorDefined"];
        if (!creator.is_object()) failDescription("creatorDefined must be an object of strings");
        // Made before the loop so that an empty object gives an empty map, distinct from a missing
        // key.
        d.creatorDefinedMetadata.emplace();
        for (const auto& [key, value] : creator.items()) {
            if (!value.is_string()) failDescription("creatorDefined '" + key + "' is not a string");
            (*d.creatorDefinedMetadata)[key] = value.get<std::string>();
        }
    }
    if (!metadata.contains("functions") || !metadata["functions"].is_object() || metadata["functions"].empty())
        failDescription("functions must describe at least one function");
    const json& functions = metadata["functions"];
    // The JSON library keeps object keys sorted, so these names come in sorted order and not in
    // the order of the file.
    for (const auto& [name, unused] : functions.items()) d.functionNames.push_back(name);
    std::string functionName = requestedFunction;
    // The caller's name wins, then defaultFunction if it is a string, then the first sorted name:
    // of "prefill" and "generate", "generate".
    if (functionName.empty()) {
        if (metadata.contains("defaultFunction") && metadata["defaultFunction"].is_string())
            functionName = metadata["defaultFunction"].get<std::string>();
        else functionName = d.functionNames.front();
    }
    if (!functions.contains(functionName))
        throw MLModelError(MLModelError::Code::io, "the bundle has no function '" + functionName + "'");
    d.functionName = functionName;
    // Checked before statesOf runs, since contains is false on a non-object and a function given
    // as a number would pass for one without states.
    for (const auto& [name, entry] : functions.items())
        if (!entry.is_object()) failDescription("function '" + name + "' must be an object");
    const json& fn = functions[functionName];

    // A state made by one function is used by the others (a prefill and a generate step
    // share their caches), so every function must hold the same states.
    const auto states = statesOf(fn, functionName);
    // Comparing each with the chosen function is enough to make them all equal. A fault in another
    // function's states therefore fails the parse too, while its inputs and outputs are not looked
    // at.
    for (const auto& [name, entry] : functions.items())
        if (name != functionName && !sameStates(states, statesOf(entry, name)))
            failDescription("functions '" + functionName + "' and '" + name + "' declare different states");
    for (const auto& [name, f] : states) d.stateDescriptionsByName[name] = f.description;

    // The map sorts by name, so order is what preserves the sequence of the list. The name is
    // copied first because the description is moved away before order receives it.
    auto section = [&](const char* key, std::map<std::string, MLFeatureDescription>& into, std::vector<std::string>& order,
                       bool outputs) {
        // Unlike states, a missing list is an error here; an empty one is accepted.
        if (!fn.contains(key)) failDescription(std::string("function '") + functionName + "' lists no " + key);
        if (!fn[key].is_array()) failDescription(std::string(key) + " must be a list");
        for (const auto& item : fn[key]) {
            Feature f = parseFeature(item, key, false);
            const std::string name = f.description.name;
            if (into.count(name)) failDescription(std::string(key) + " names '" + name + "' twice");
            if (outputs) result.outputLayouts[name] = f.layout;
            into[name] = std::move(f.description);
            order.push_back(name);
        }
    };
    section("inputs", d.inputDescriptionsByName, d.inputOrder, false);
    section("outputs", d.outputDescriptionsByName, d.outputOrder, true);
    // Runs after the inputs are filled in, as it looks each state up among them.
    for (const auto& [name, desc] : d.stateDescriptionsByName)
        if (d.inputDescriptionsByName.count(name)) failDescription("'" + name + "' is both an input and a state");
    return result;
}

} // namespace tolvek::ml
