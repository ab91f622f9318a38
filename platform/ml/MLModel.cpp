#include "platform/ml/MLModel.h"

#include "platform/ml/BundleFormat.h"
#include "platform/ml/Float16.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MilProgram.h"
#include "platform/ml/Program.h"
#include "platform/ml/TensorLimit.h"
#include "platform/ml/WeightFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace tolvek::ml {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void ioError(const std::string& message) { throw MLModelError(MLModelError::Code::io, message); }
[[noreturn]] void featureError(const std::string& message) { throw MLModelError(MLModelError::Code::featureType, message); }

std::string readFile(const fs::path& path, std::size_t limit, const std::string& label) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) ioError(label + " is missing");
    const auto size = fs::file_size(path, ec);
    if (ec) ioError(label + " cannot be read: " + ec.message());
    if (size > limit) ioError(label + " is too large");
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) ioError(label + " cannot be read");
    return text;
}

bool parseDataType(const std::string& text, MLMultiArrayDataType& type) {
    if (text == "float32") type = MLMultiArrayDataType::float32;
    else if (text == "float16") type = MLMultiArrayDataType::float16;
    else if (text == "float64") type = MLMultiArrayDataType::float64;
    else if (text == "int32") type = MLMultiArrayDataType::int32;
    else return false;
    return true;
}

mil::ScalarType milTypeOf(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return mil::ScalarType::fp16;
    case MLMultiArrayDataType::float64: return mil::ScalarType::fp64;
    case MLMultiArrayDataType::int32: return mil::ScalarType::int32;
    default: return mil::ScalarType::fp32;
    }
}

std::vector<std::int64_t> shapeFrom(const json& value, const std::string& where, bool allowZero) {
    if (!value.is_array() || value.size() > 16) ioError("metadata.json: " + where + " must be a list of at most 16 sizes");
    std::vector<std::int64_t> shape;
    for (const auto& d : value) {
        if (!d.is_number_integer() || d.get<std::int64_t>() < (allowZero ? 0 : 1) || d.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
            ioError("metadata.json: " + where + " holds a bad size");
        shape.push_back(d.get<std::int64_t>());
    }
    return shape;
}

struct Feature {
    MLFeatureDescription description;
    bool paddedRows = false;
};

Feature parseFeature(const json& item, const std::string& section, bool isState) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) ioError("metadata.json: every " + section + " entry needs a name");
    Feature f;
    f.description.name = item["name"].get<std::string>();
    const std::string where = section + " '" + f.description.name + "'";
    f.description.type = isState ? MLFeatureType::state : MLFeatureType::multiArray;
    MLMultiArrayConstraint constraint;
    if (!item.contains("dataType") || !item["dataType"].is_string() || !parseDataType(item["dataType"].get<std::string>(), constraint.dataType))
        ioError("metadata.json: " + where + " needs a dataType of float32, float16, float64 or int32");
    if (!item.contains("shape")) ioError("metadata.json: " + where + " needs a shape");
    constraint.shape = shapeFrom(item["shape"], where + " shape", true);
    if (item.contains("enumeratedShapes")) {
        const auto& list = item["enumeratedShapes"];
        if (!list.is_array() || list.empty() || list.size() > 1024) ioError("metadata.json: " + where + " enumeratedShapes must be a non-empty list");
        constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
        for (const auto& s : list) {
            auto shape = shapeFrom(s, where + " enumerated shape", false);
            if (shape.size() != constraint.shape.size()) ioError("metadata.json: " + where + " enumerated shapes differ in rank from its shape");
            constraint.shapeConstraint.enumeratedShapes.push_back(std::move(shape));
        }
    }
    if (item.contains("shapeRanges")) {
        if (constraint.shapeConstraint.type != MLMultiArrayShapeConstraint::Type::unspecified)
            ioError("metadata.json: " + where + " has both enumerated shapes and ranges");
        const auto& list = item["shapeRanges"];
        if (!list.is_array() || list.size() != constraint.shape.size()) ioError("metadata.json: " + where + " needs one range per dimension");
        constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
        for (std::size_t k = 0; k < list.size(); ++k) {
            const auto& r = list[k];
            if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer())
                ioError("metadata.json: " + where + " ranges must be [lower, upper] pairs");
            MLMultiArrayShapeConstraint::SizeRange range{r[0].get<std::int64_t>(), r[1].get<std::int64_t>()};
            if (range.lowerBound < 0 || range.upperBound < -1 || (range.upperBound >= 0 && range.upperBound < range.lowerBound))
                ioError("metadata.json: " + where + " has an empty or negative range");
            if (constraint.shape[k] < range.lowerBound || (range.upperBound >= 0 && constraint.shape[k] > range.upperBound))
                ioError("metadata.json: " + where + " default shape lies outside its ranges");
            constraint.shapeConstraint.sizeRangeForDimension.push_back(range);
        }
    }
    // A shape fixed in the description is refused at load when it could never be made.
    auto refuseLarge = [&](const std::vector<std::int64_t>& shape) {
        if (auto problem = tensorSizeProblem(shape, elementSize(constraint.dataType)))
            ioError("metadata.json: " + where + " " + *problem);
    };
    refuseLarge(constraint.shape);
    for (const auto& shape : constraint.shapeConstraint.enumeratedShapes) refuseLarge(shape);
    if (item.contains("paddedRows")) {
        if (!item["paddedRows"].is_boolean()) ioError("metadata.json: " + where + " paddedRows must be true or false");
        f.paddedRows = item["paddedRows"].get<bool>();
    }
    f.description.multiArrayConstraint = constraint;
    return f;
}

// Checks that a description entry and the program's declaration of the same value agree.
void checkAgainstProgram(const MLFeatureDescription& d, const mil::ValueType& type, const std::string& section) {
    const auto& c = *d.multiArrayConstraint;
    const std::string where = section + " '" + d.name + "'";
    if (type.kind == mil::ValueType::Kind::other) ioError("model.mil declares " + where + " with an unsupported type");
    if (type.element != milTypeOf(c.dataType))
        ioError("metadata.json: " + where + " is " + dataTypeName(c.dataType) + " but model.mil declares " + mil::scalarTypeName(type.element));
    if (type.dims.size() != c.shape.size())
        ioError("metadata.json: " + where + " shape " + shapeText(c.shape) + " differs in rank from model.mil's " + shapeText(type.dims));
    auto fits = [&](const std::vector<std::int64_t>& shape) {
        for (std::size_t k = 0; k < shape.size(); ++k)
            if (type.dims[k] >= 0 && type.dims[k] != shape[k]) return false;
        return true;
    };
    if (!fits(c.shape)) ioError("metadata.json: " + where + " shape " + shapeText(c.shape) + " contradicts model.mil's " + shapeText(type.dims));
    for (const auto& s : c.shapeConstraint.enumeratedShapes)
        if (!fits(s)) ioError("metadata.json: " + where + " enumerated shape " + shapeText(s) + " contradicts model.mil's " + shapeText(type.dims));
    for (std::size_t k = 0; k < c.shapeConstraint.sizeRangeForDimension.size(); ++k) {
        const auto& r = c.shapeConstraint.sizeRangeForDimension[k];
        if (type.dims[k] >= 0 && (r.lowerBound != type.dims[k] || r.upperBound != type.dims[k]))
            ioError("metadata.json: " + where + " range of dimension " + std::to_string(k) + " contradicts model.mil's fixed size");
    }
}

// Strides with the innermost rows padded to a multiple of 16 elements.
std::vector<std::int64_t> paddedStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    if (shape.empty()) return strides;
    std::int64_t running = (shape.back() + 15) / 16 * 16;
    for (std::size_t k = shape.size() - 1; k-- > 0;) {
        strides[k] = running;
        running *= shape[k];
    }
    return strides;
}

MLMultiArray newOutputArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type, bool padded) {
    if (!padded || shape.size() < 2) return MLMultiArray(shape, type);
    const auto strides = paddedStrides(shape);
    const std::int64_t elements = std::max<std::int64_t>(1, strides[0] * shape[0]);
    const std::size_t bytes = (static_cast<std::size_t>(elements) * elementSize(type) + 63) / 64 * 64;
    void* memory = std::aligned_alloc(64, bytes);
    if (!memory) throw MLModelError(MLModelError::Code::predictionFailed, "cannot allocate an output of shape " + shapeText(shape));
    std::memset(memory, 0, bytes);
    return MLMultiArray(memory, shape, type, strides, [](void* p) { std::free(p); });
}

// Calls body(rowIndex, storageOffsetOfRowStart) for every innermost row of the array.
template <class F>
void forEachRow(const MLMultiArray& array, F body) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::int64_t inner = shape.empty() ? 1 : shape.back();
    if (inner == 0) return;
    const std::int64_t rows = array.count() / inner;
    for (std::int64_t row = 0; row < rows; ++row) {
        std::int64_t rem = row, offset = 0;
        for (std::size_t k = shape.empty() ? 0 : shape.size() - 1; k-- > 0;) {
            offset += (rem % shape[k]) * strides[k];
            rem /= shape[k];
        }
        body(row, offset);
    }
}

rt::Tensor tensorFromArray(const MLMultiArray& array, bool asFloat) {
    rt::Tensor t = rt::Tensor::empty(asFloat ? rt::DType::f32 : rt::DType::i32, array.shape());
    const std::int64_t inner = array.shape().empty() ? 1 : array.shape().back();
    const std::int64_t step = array.shape().empty() ? 1 : array.strides().back();
    if (asFloat && array.dataType() == MLMultiArrayDataType::float32) {
        const auto* base = static_cast<const float*>(array.dataPointer());
        forEachRow(array, [&](std::int64_t row, std::int64_t offset) {
            for (std::int64_t k = 0; k < inner; ++k) t.f()[row * inner + k] = base[offset + k * step];
        });
        return t;
    }
    forEachRow(array, [&](std::int64_t row, std::int64_t offset) {
        for (std::int64_t k = 0; k < inner; ++k) {
            const double v = array.valueAtOffset(offset + k * step);
            if (asFloat) t.f()[row * inner + k] = static_cast<float>(v);
            else t.i()[row * inner + k] = static_cast<std::int32_t>(v);
        }
    });
    return t;
}

void writeArray(const rt::Tensor& t, const MLMultiArray& array) {
    const std::int64_t inner = array.shape().empty() ? 1 : array.shape().back();
    const std::int64_t step = array.shape().empty() ? 1 : array.strides().back();
    if (t.isFloat() && array.dataType() == MLMultiArrayDataType::float32) {
        auto* base = static_cast<float*>(array.dataPointer());
        forEachRow(array, [&](std::int64_t row, std::int64_t offset) {
            for (std::int64_t k = 0; k < inner; ++k) base[offset + k * step] = t.f()[row * inner + k];
        });
        return;
    }
    forEachRow(array, [&](std::int64_t row, std::int64_t offset) {
        for (std::int64_t k = 0; k < inner; ++k) array.setValueAtOffset(offset + k * step, t.number(row * inner + k));
    });
}

bool isFloatType(MLMultiArrayDataType type) { return type != MLMultiArrayDataType::int32; }

class StateAdapter : public rt::StateAccess {
public:
    explicit StateAdapter(const std::map<std::string, MLMultiArray>& arrays) : arrays_(arrays) {}
    rt::Tensor read(const std::string& name) override {
        auto it = arrays_.find(name);
        if (it == arrays_.end()) featureError("the state holds no '" + name + "'");
        return tensorFromArray(it->second, isFloatType(it->second.dataType()));
    }
    void write(const std::string& name, const rt::Tensor& value) override {
        auto it = arrays_.find(name);
        if (it == arrays_.end()) featureError("the state holds no '" + name + "'");
        if (value.shape() != it->second.shape())
            featureError("state '" + name + "' has shape " + shapeText(it->second.shape()) + "; the update has " + shapeText(value.shape()));
        writeArray(value, it->second);
    }

private:
    const std::map<std::string, MLMultiArray>& arrays_;
};

} // namespace

MLMultiArray MLState::multiArray(const std::string& name) const {
    auto it = arrays_.find(name);
    if (it == arrays_.end()) throw MLModelError(MLModelError::Code::featureType, "the state holds no '" + name + "'");
    return it->second;
}

std::vector<std::string> MLState::names() const {
    std::vector<std::string> names;
    for (const auto& entry : arrays_) names.push_back(entry.first);
    return names;
}

std::shared_ptr<MLModel> MLModel::load(const fs::path& bundle, const MLModelConfiguration& configuration) {
    std::shared_ptr<MLModel> model(new MLModel());
    model->path_ = bundle;
    model->configuration_ = configuration;
    std::error_code ec;
    if (!fs::is_directory(bundle, ec)) ioError("model bundle " + bundle.string() + " is not a folder");

    const std::string core = readFile(bundle / bundle::kCoreDataFile, 4096, bundle::kCoreDataFile);
    if (core.size() < bundle::kCoreDataSize || std::memcmp(core.data(), bundle::kCoreDataMagic, sizeof bundle::kCoreDataMagic) != 0)
        ioError("coremldata.bin does not name this runtime's bundle format");
    std::uint32_t version = 0;
    for (int k = 3; k >= 0; --k) version = version << 8 | static_cast<unsigned char>(core[8 + static_cast<std::size_t>(k)]);
    if (version == 0 || version > bundle::kFormatVersion) ioError("bundle format version " + std::to_string(version) + " is not supported");

    const std::string metadataText = readFile(bundle / bundle::kMetadataFile, 16u << 20, bundle::kMetadataFile);
    const json metadata = json::parse(metadataText, nullptr, false);
    if (metadata.is_discarded() || !metadata.is_object()) ioError("metadata.json is not a JSON object");

    auto& d = model->description_;
    for (const char* key : {"author", "shortDescription", "version", "license"})
        if (metadata.contains(key) && metadata[key].is_string()) d.metadata[key] = metadata[key].get<std::string>();
    if (metadata.contains("creatorDefined")) {
        const auto& creator = metadata["creatorDefined"];
        if (!creator.is_object()) ioError("metadata.json: creatorDefined must be an object of strings");
        for (const auto& [key, value] : creator.items()) {
            if (!value.is_string()) ioError("metadata.json: creatorDefined '" + key + "' is not a string");
            d.creatorDefinedMetadata[key] = value.get<std::string>();
        }
    }
    if (!metadata.contains("functions") || !metadata["functions"].is_object() || metadata["functions"].empty())
        ioError("metadata.json: functions must describe at least one function");
    for (const auto& [name, unused] : metadata["functions"].items()) d.functionNames.push_back(name);
    std::string functionName = configuration.functionName;
    if (functionName.empty()) {
        if (metadata.contains("defaultFunction") && metadata["defaultFunction"].is_string())
            functionName = metadata["defaultFunction"].get<std::string>();
        else
            functionName = d.functionNames.front();
    }
    if (!metadata["functions"].contains(functionName)) ioError("the bundle has no function '" + functionName + "'");
    d.functionName = functionName;
    const json& fnMeta = metadata["functions"][functionName];
    if (!fnMeta.is_object()) ioError("metadata.json: function '" + functionName + "' must be an object");

    auto section = [&](const char* key, bool isState, std::map<std::string, MLFeatureDescription>& into, std::vector<std::string>* order) {
        if (!fnMeta.contains(key)) {
            if (isState) return;
            ioError(std::string("metadata.json: function '") + functionName + "' lists no " + key);
        }
        if (!fnMeta[key].is_array()) ioError(std::string("metadata.json: ") + key + " must be a list");
        for (const auto& item : fnMeta[key]) {
            Feature f = parseFeature(item, key, isState);
            const std::string name = f.description.name;
            if (into.count(name)) ioError(std::string("metadata.json: ") + key + " names '" + name + "' twice");
            if (std::string(key) == "outputs") model->paddedOutputs_[name] = f.paddedRows;
            into[name] = std::move(f.description);
            if (order) order->push_back(name);
        }
    };
    section("inputs", false, d.inputDescriptionsByName, &d.inputOrder);
    section("outputs", false, d.outputDescriptionsByName, &d.outputOrder);
    section("states", true, d.stateDescriptionsByName, nullptr);

    const std::string text = readFile(bundle / bundle::kProgramFile, 256u << 20, bundle::kProgramFile);
    const mil::Program program = mil::parseProgram(text);
    const mil::Function* function = nullptr;
    for (const auto& fn : program.functions)
        if (fn.name == functionName) function = &fn;
    if (!function) ioError("model.mil has no function '" + functionName + "'");

    const fs::path weightPath = bundle / bundle::kWeightFile;
    std::unique_ptr<WeightFile> weights = fs::exists(weightPath, ec) ? std::make_unique<WeightFile>(weightPath) : std::make_unique<WeightFile>();
    model->program_ = Program::build(*function, *weights);
    const Program& p = *model->program_;

    for (const auto& port : p.inputs()) {
        auto it = d.inputDescriptionsByName.find(port.name);
        if (it == d.inputDescriptionsByName.end()) ioError("metadata.json does not describe input '" + port.name + "'");
        checkAgainstProgram(it->second, port.type, "input");
    }
    for (const auto& [name, desc] : d.inputDescriptionsByName)
        if (!p.input(name)) ioError("metadata.json describes input '" + name + "' that model.mil does not take");
    for (const auto& port : p.states()) {
        auto it = d.stateDescriptionsByName.find(port.name);
        if (it == d.stateDescriptionsByName.end()) ioError("metadata.json does not describe state '" + port.name + "'");
        checkAgainstProgram(it->second, port.type, "state");
        if (it->second.multiArrayConstraint->shapeConstraint.type != MLMultiArrayShapeConstraint::Type::unspecified)
            ioError("metadata.json: state '" + port.name + "' must have a fixed shape");
    }
    for (const auto& [name, desc] : d.stateDescriptionsByName)
        if (!p.state(name)) ioError("metadata.json describes state '" + name + "' that model.mil does not hold");
    for (const auto& [name, desc] : d.outputDescriptionsByName) {
        const auto* port = p.output(name);
        if (!port) ioError("model.mil does not produce output '" + name + "'");
        const auto& c = *desc.multiArrayConstraint;
        if (port->type.kind != mil::ValueType::Kind::tensor || port->type.dims.size() != c.shape.size())
            ioError("metadata.json: output '" + name + "' differs in rank from model.mil");
    }
    return model;
}

std::shared_ptr<MLState> MLModel::makeState() const {
    auto state = std::make_shared<MLState>();
    for (const auto& [name, desc] : description_.stateDescriptionsByName)
        state->arrays_.emplace(name, MLMultiArray(desc.multiArrayConstraint->shape, desc.multiArrayConstraint->dataType));
    return state;
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, const MLPredictionOptions& options) const {
    return predict(input, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) const {
    return predict(input, &state, options);
}

std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(const std::vector<std::shared_ptr<const MLFeatureProvider>>& inputs,
                                                                     const MLPredictionOptions& options) const {
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    results.reserve(inputs.size());
    for (const auto& input : inputs) {
        if (!input) featureError("batch holds an empty provider");
        results.push_back(predict(*input, nullptr, options));
    }
    return results;
}

std::shared_ptr<MLFeatureProvider> MLModel::predict(const MLFeatureProvider& input, MLState* state,
                                                    const MLPredictionOptions& options) const {
    const auto& d = description_;
    for (const auto& [name, backing] : options.outputBackings) {
        auto it = d.outputDescriptionsByName.find(name);
        if (it == d.outputDescriptionsByName.end()) featureError("output backing '" + name + "' names no output of the model");
        if (backing.isNull()) featureError("output backing '" + name + "' is empty");
    }
    if (!d.stateDescriptionsByName.empty() && !state) featureError("the model is stateful: predict with an MLState");
    if (state) {
        for (const auto& [name, desc] : d.stateDescriptionsByName) {
            auto it = state->arrays_.find(name);
            if (it == state->arrays_.end() || it->second.shape() != desc.multiArrayConstraint->shape)
                featureError("the state does not belong to this model (state '" + name + "')");
        }
    }
    // Every input is copied into the interpreter before anything is written, so backings
    // may alias inputs.
    std::map<std::string, rt::Tensor> tensors;
    for (const auto& name : d.inputOrder) {
        const auto& desc = d.inputDescriptionsByName.at(name);
        const auto& c = *desc.multiArrayConstraint;
        auto value = input.featureValue(name);
        if (!value) featureError("Feature " + name + " is required but not specified.");
        auto array = value->multiArrayValue();
        if (!array) featureError("input '" + name + "' must be a multi-array");
        if (isFloatType(c.dataType) != isFloatType(array->dataType()))
            featureError("input '" + name + "' must hold " + dataTypeName(c.dataType) + " values, not " + dataTypeName(array->dataType()));
        if (!c.shapeConstraint.allows(array->shape(), c.shape))
            featureError("input '" + name + "' has shape " + shapeText(array->shape()) + ", which the model does not accept (expected " +
                         shapeText(c.shape) + ")");
        tensors[name] = tensorFromArray(*array, isFloatType(c.dataType));
    }
    std::map<std::string, rt::Tensor> outputs;
    if (state) {
        StateAdapter adapter(state->arrays_);
        outputs = program_->run(tensors, &adapter);
    } else {
        outputs = program_->run(tensors, nullptr);
    }
    std::map<std::string, MLFeatureValue> features;
    for (const auto& name : d.outputOrder) {
        const auto& c = *d.outputDescriptionsByName.at(name).multiArrayConstraint;
        const rt::Tensor& t = outputs.at(name);
        if (t.dtype() == rt::DType::packed) featureError("output '" + name + "' is not numeric");
        auto backing = options.outputBackings.find(name);
        MLMultiArray array;
        if (backing != options.outputBackings.end()) {
            array = backing->second;
            if (array.shape() != t.shape())
                featureError("output backing '" + name + "' has shape " + shapeText(array.shape()) + " but the output has " + shapeText(t.shape()));
        } else {
            array = newOutputArray(t.shape(), c.dataType, paddedOutputs_.at(name));
        }
        writeArray(t, array);
        features.emplace(name, MLFeatureValue(array));
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features), d.outputOrder);
}

namespace {

void copyFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) ioError("cannot write " + to.string() + ": " + ec.message());
}

} // namespace

void MLModel::compileModel(const fs::path& package, const fs::path& destination) {
    std::error_code ec;
    if (!fs::is_directory(package, ec)) ioError("model package " + package.string() + " is not a folder");
    const json manifest = json::parse(readFile(package / bundle::kManifestFile, 1u << 20, "Manifest.json"), nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) ioError("Manifest.json is not a JSON object");
    const fs::path source = package / bundle::kPackageModelFolder;
    for (const char* file : {bundle::kProgramFile, bundle::kMetadataFile})
        if (!fs::is_regular_file(source / file, ec)) ioError(std::string("model package lacks ") + bundle::kPackageModelFolder + "/" + file);
    if (!fs::create_directory(destination, ec) || ec) ioError("cannot create " + destination.string() + (ec ? ": " + ec.message() : ": it exists"));
    try {
        copyFile(source / bundle::kProgramFile, destination / bundle::kProgramFile);
        copyFile(source / bundle::kMetadataFile, destination / bundle::kMetadataFile);
        if (fs::exists(source / bundle::kWeightFile, ec)) {
            fs::create_directory(destination / "weights", ec);
            copyFile(source / bundle::kWeightFile, destination / bundle::kWeightFile);
        }
        std::ofstream core(destination / bundle::kCoreDataFile, std::ios::binary);
        char header[bundle::kCoreDataSize] = {};
        std::memcpy(header, bundle::kCoreDataMagic, sizeof bundle::kCoreDataMagic);
        header[8] = static_cast<char>(bundle::kFormatVersion);
        core.write(header, sizeof header);
        core.close();
        if (!core) ioError("cannot write " + (destination / bundle::kCoreDataFile).string());
        load(destination); // the whole bundle must load
    } catch (...) {
        fs::remove_all(destination, ec);
        throw;
    }
}

fs::path MLModel::compileModel(const fs::path& package) {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "tolvek-ml-XXXXXX").string();
    if (ec) pattern = "/tmp/tolvek-ml-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) ioError("cannot create a temporary folder for the compiled model");
    const fs::path folder(buffer.data());
    fs::path name = package.filename();
    if (name.empty()) name = package.parent_path().filename();
    const fs::path destination = folder / (name.stem().string() + ".mlmodelc");
    try {
        compileModel(package, destination);
    } catch (...) {
        fs::remove_all(folder, ec);
        throw;
    }
    return destination;
}

} // namespace tolvek::ml
