/*
 * Loads a model bundle from disk and runs predictions on it, or does the same for a model backed
 * by a callback. Loading cross-checks the metadata against the parsed program once, so prediction
 * can look up names and constraints without testing them again. A prediction turns arrays into
 * tensors with 4-byte elements, runs the program or the script, and puts the results into new
 * arrays or the caller's backings. State arrays are changed in place, and an identity text ties
 * each state to the models that may use it. All inputs are checked and read before the program
 * runs.
 */
#include "platform/ml/MLModel.h"
#include "platform/io/FileInput.h"

#include "platform/ml/BundleDescription.h"
#include "platform/ml/BundleFormat.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/MilProgram.h"
#include "platform/ml/Program.h"
#include "platform/ml/WeightFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <tuple>

namespace tolvek::ml {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ioError(const std::string& message) { throw MLModelError(MLModelError::Code::io, message); }
[[noreturn]] void featureError(const std::string& message) { throw MLModelError(MLModelError::Code::featureType, message); }

// Turns a failed read into an io error, with label standing for the file in the message. Only an
// open that fails with "no such file" counts as missing; a permission problem, for instance, falls
// through to the last line with its own description.
std::string readFile(const fs::path& path, std::uint64_t limit, const std::string& label, const io::RegularFileOptions& options) {
    io::FileReadFailure failure;
    std::optional<std::string> text = io::readWholeFile(path, limit, &failure, options);
    if (text) return std::move(*text);
    if (failure.stage == io::FileReadFailure::Stage::open && failure.reason == std::errc::no_such_file_or_directory)
        ioError(label + " is missing");
    if (failure.stage == io::FileReadFailure::Stage::size) ioError(label + " is too large");
    ioError(label + " cannot be read: " + failure.description);
}

mil::ScalarType milTypeOf(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return mil::ScalarType::fp16;
    case MLMultiArrayDataType::float64: return mil::ScalarType::fp64;
    case MLMultiArrayDataType::int32: return mil::ScalarType::int32;
    default: return mil::ScalarType::fp32;
    }
}

// Both lists must have the same rank, which checkOutput tests first. A negative declared size or a
// shape entry of 0 or less is open and matches anything: declared [1, -1, 64] fits [1, 7, 64] and
// [0, 7, 64], but not [2, 7, 64].
bool fitsDims(const std::vector<std::int64_t>& declared, const std::vector<std::int64_t>& shape) {
    for (std::size_t k = 0; k < shape.size(); ++k)
        if (declared[k] >= 0 && shape[k] > 0 && declared[k] != shape[k]) return false;
    return true;
}

// Checks that a description entry and the program's declaration of the same value agree.
void checkAgainstProgram(const MLFeatureDescription& d, const mil::ValueType& type, const std::string& section) {
    const auto& c = *d.multiArrayConstraint;
    const std::string where = section + " '" + d.name + "'";
    if (type.kind == mil::ValueType::Kind::other) ioError("model.mil declares " + where + " with an unsupported type");
    if (type.element != milTypeOf(c.dataType))
        ioError("metadata.json: " + where + " is " + dataTypeName(c.dataType) + " but model.mil declares " +
                mil::scalarTypeName(type.element));
    if (type.dims.size() != c.defaultShape.size())
        ioError("metadata.json: " + where + " shape " + shapeText(c.defaultShape) + " differs in rank from model.mil's " +
                shapeText(type.dims));
    auto fits = [&](const std::vector<std::int64_t>& shape) {
        for (std::size_t k = 0; k < shape.size(); ++k)
            if (type.dims[k] >= 0 && type.dims[k] != shape[k]) return false;
        return true;
    };
    if (!fits(c.defaultShape))
        ioError("metadata.json: " + where + " shape " + shapeText(c.defaultShape) + " contradicts model.mil's " +
                shapeText(type.dims));
    for (const auto& s : c.shapeConstraint.enumeratedShapes)
        if (!fits(s))
            ioError("metadata.json: " + where + " enumerated shape " + shapeText(s) + " contradicts model.mil's " +
                    shapeText(type.dims));
    // A size the program fixes leaves no room for a range: with a fixed 8, bounds 8 to 8 pass and
    // 1 to 8 fail, even though 8 lies inside. A negative program size puts no limit on the range
    // here.
    for (std::size_t k = 0; k < c.shapeConstraint.sizeRangeForDimension.size(); ++k) {
        const auto& r = c.shapeConstraint.sizeRangeForDimension[k];
        if (type.dims[k] >= 0 && (r.lowerBound != type.dims[k] || r.upperBound != type.dims[k]))
            ioError("metadata.json: " + where + " range of dimension " + std::to_string(k) + " contradicts model.mil's fixed size");
    }
}

// Outputs: the element type must be the program's (booleans and integers give int32), the
// sizes the description fixes must be the program's, and what the program leaves open
// reads as 0 in the declared shape.
void checkOutput(MLFeatureDescription& d, const mil::ValueType& type) {
    auto& c = *d.multiArrayConstraint;
    const std::string where = "output '" + d.name + "'";
    if (type.kind != mil::ValueType::Kind::tensor || type.dims.size() != c.defaultShape.size())
        ioError("metadata.json: " + where + " differs in rank from model.mil");
    // A described int32 takes any program integer or bool; a described float type must match
    // exactly, so float32 metadata over an fp16 program output is an error.
    const bool integral = mil::isIntegerType(type.element) || type.element == mil::ScalarType::bool_;
    if (c.dataType == MLMultiArrayDataType::int32 ? !integral : type.element != milTypeOf(c.dataType))
        ioError("metadata.json: " + where + " is " + dataTypeName(c.dataType) + " but model.mil declares " +
                mil::scalarTypeName(type.element));
    if (!fitsDims(type.dims, c.defaultShape))
        ioError("metadata.json: " + where + " shape " + shapeText(c.defaultShape) + " contradicts model.mil's " +
                shapeText(type.dims));
    // With program sizes [1, -1, 64], entry 1 of c.shape becomes 0 and the others keep their
    // values. The loaded description itself is changed, which is why d is not const, while
    // defaultShape stays as the metadata gave it.
    for (std::size_t k = 0; k < type.dims.size(); ++k)
        if (type.dims[k] < 0) c.shape[k] = 0;
}

// Every function of a bundle holds the same states (one state object serves them all).
void checkStatesAgree(const mil::Program& program) {
    using Entry = std::tuple<std::string, mil::ScalarType, std::vector<std::int64_t>>;
    // Sets make the comparison independent of the order in which functions list their states. Each
    // function is compared with function 0, which is enough because equality carries over. Name,
    // element type and sizes all have to match, so a state of the same name with another length is
    // an error.
    std::set<Entry> first;
    for (std::size_t f = 0; f < program.functions.size(); ++f) {
        std::set<Entry> states;
        for (const auto& param : program.functions[f].inputs)
            if (param.type.kind == mil::ValueType::Kind::state) states.emplace(param.name, param.type.element, param.type.dims);
        if (f == 0) first = std::move(states);
        else if (states != first)
            ioError("model.mil: functions '" + program.functions[0].name + "' and '" + program.functions[f].name +
                    "' hold different states");
    }
}

// The bundle a model came from: its folder, by identity (two loads of one folder, with any
// function, give the same text; a copy elsewhere does not).
std::string bundleIdentity(const fs::path& bundle) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(bundle, ec);
    if (ec) canonical = fs::absolute(bundle, ec);
    struct stat info {};
    std::string identity = canonical.string();
    if (::stat(canonical.c_str(), &info) == 0) identity += "#" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    return identity;
}

// Each call gives a new text, starting with scripted#1, so a state made by one scripted model is
// refused by the others. The counter is atomic, so calls on several threads still get different
// numbers.
std::string scriptedIdentity() {
    static std::atomic<std::uint64_t> next{0};
    return "scripted#" + std::to_string(++next);
}

bool isFloatType(MLMultiArrayDataType type) { return type != MLMultiArrayDataType::int32; }

// Calls body(rowIndex, storageOffsetOfRowStart) for every innermost row of the array.
template <class F>
void forEachRow(const MLMultiArray& array, F body) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::int64_t inner = shape.empty() ? 1 : shape.back();
    if (inner == 0) return;
    const std::int64_t rows = array.count() / inner;
    for (std::int64_t row = 0; row < rows; ++row) {
        // The row number is split into indices from the second-last dimension outwards. For shape
        // [2, 3, 4] and row 4, dimension 1 gets 4 % 3 = 1 and leaves 4 / 3 = 1 for dimension 0, so
        // the row starts at strides[1] + strides[0]. For an array of rank 0 or 1 the loop does not
        // run and the offset is 0.
        std::int64_t rem = row, offset = 0;
        for (std::size_t k = shape.empty() ? 0 : shape.size() - 1; k-- > 0;) {
            offset += (rem % shape[k]) * strides[k];
            rem /= shape[k];
        }
        body(row, offset);
    }
}

// The array's own storage type when the interpreter can use its memory as it is.
bool sharesLayout(const MLMultiArray& array, bool asFloat) {
    // Numeric tensor elements are 32 bits wide here, so float16 and float64 arrays are converted
    // even when contiguous.
    const auto want = asFloat ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::int32;
    return array.dataType() == want && array.isContiguous();
}

// Makes a new tensor without gaps, in row-major order, so the result does not alias the array.
// Three paths lead there: a plain copy for a matching layout, a strided float loop that avoids a
// valueAtOffset call for each element, and a general loop that goes through double for the
// remaining cases.
rt::Tensor tensorFromArray(const MLMultiArray& array, bool asFloat) {
    rt::Tensor t = rt::Tensor::empty(asFloat ? rt::DType::f32 : rt::DType::i32, array.shape());
    const std::int64_t inner = array.shape().empty() ? 1 : array.shape().back();
    const std::int64_t step = array.shape().empty() ? 1 : array.strides().back();
    if (sharesLayout(array, asFloat)) {
        if (t.count()) std::memcpy(t.i(), array.dataPointer(), static_cast<std::size_t>(t.count()) * 4);
        return t;
    }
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

// The tensor and the array must have the same shape: the loops take their bounds from the array
// and use them to index the tensor. The callers compare the shapes or create the array from the
// tensor's shape beforehand. The array is const only as a handle; its memory is written.
void writeArray(const rt::Tensor& t, const MLMultiArray& array) {
    const std::int64_t inner = array.shape().empty() ? 1 : array.shape().back();
    const std::int64_t step = array.shape().empty() ? 1 : array.strides().back();
    if (sharesLayout(array, t.isFloat())) {
        // When a backing is already the tensor's own memory there is nothing to move, and memcpy
        // must not be given overlapping ranges.
        if (t.count() && array.dataPointer() != static_cast<const void*>(t.i()))
            std::memcpy(array.dataPointer(), t.i(), static_cast<std::size_t>(t.count()) * 4);
        return;
    }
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

// Bytes [begin, end) that an array's elements may occupy.
std::pair<const char*, const char*> memoryOf(const MLMultiArray& array) {
    const auto* begin = static_cast<const char*>(array.dataPointer());
    return {begin, begin + array.addressedExtent() * static_cast<std::int64_t>(elementSize(array.dataType()))};
}

std::pair<const char*, const char*> memoryOf(const rt::Tensor& t) {
    const auto* begin = reinterpret_cast<const char*>(t.i());
    return {begin, begin + t.count() * 4};
}

// Ranges are half-open, so [0, 16) and [16, 32) do not overlap. The last two tests exclude empty
// ranges, which would otherwise count: [8, 8) passes the first two tests against [0, 16).
bool overlaps(std::pair<const char*, const char*> a, std::pair<const char*, const char*> b) {
    return a.first < b.second && b.first < a.second && a.first != a.second && b.first != b.second;
}

// The stored states of one prediction, seen by the interpreter in its element types.
class StateAdapter : public rt::StateAccess {
public:
    explicit StateAdapter(const std::map<std::string, MLMultiArray>& arrays) : arrays_(arrays) {}
    // Returns a copy, so a tensor read earlier keeps its values when a later write changes the
    // state.
    rt::Tensor read(const std::string& name) override {
        const auto& array = find(name);
        return tensorFromArray(array, isFloatType(array.dataType()));
    }
    void write(const std::string& name, const rt::Tensor& value) override {
        const auto& array = find(name);
        if (value.shape() != array.shape())
            featureError("state '" + name + "' has shape " + shapeText(array.shape()) + "; the update has " +
                         shapeText(value.shape()));
        writeArray(value, array);
    }
    // Writes values into the strided box of the state that begin, size and step describe, without
    // touching the other elements. All checks come before the first write, so a refused update
    // leaves the state as it was.
    void writeBox(const std::string& name, const rt::Box& box, const rt::Tensor& values) override {
        const auto& array = find(name);
        const auto& shape = array.shape();
        const auto& strides = array.strides();
        if (box.size.size() != shape.size() || box.begin.size() != shape.size() || box.step.size() != shape.size())
            featureError("an update of state '" + name + "' does not match its rank");
        std::int64_t count = 1;
        for (std::size_t k = 0; k < shape.size(); ++k) {
            count *= box.size[k];
            if (box.size[k] == 0) continue;
            // Positions run evenly from begin to last, so testing both ends covers those between,
            // for negative steps as well. With begin 0, size 3 and step 2, last is 4, which needs
            // a dimension of at least 5. A size of 0 skips the test because nothing is written.
            const std::int64_t last = box.begin[k] + (box.size[k] - 1) * box.step[k];
            if (box.begin[k] < 0 || box.begin[k] >= shape[k] || last < 0 || last >= shape[k])
                featureError("an update of state '" + name + "' reaches outside its shape " + shapeText(shape));
        }
        if (count != values.count()) featureError("an update of state '" + name + "' does not fit its box");
        const std::size_t rank = shape.size();
        if (rank == 0) {
            array.setValueAtOffset(0, values.number(0));
            return;
        }
        const std::int64_t inner = box.size[rank - 1];
        const std::int64_t rows = inner ? count / inner : 0;
        for (std::int64_t row = 0; row < rows; ++row) {
            // For a state [4, 5] with strides [5, 1], begin [1, 0], size [2, 3] and step [1, 2],
            // row 0 starts at offset 5 and writes 5, 7 and 9; row 1 starts at 10 and writes 10, 12
            // and 14, taking values 3 to 5.
            std::int64_t rem = row, offset = box.begin[rank - 1] * strides[rank - 1];
            for (std::size_t k = rank - 1; k-- > 0;) {
                offset += (box.begin[k] + (rem % box.size[k]) * box.step[k]) * strides[k];
                rem /= box.size[k];
            }
            for (std::int64_t i = 0; i < inner; ++i)
                array.setValueAtOffset(offset + i * box.step[rank - 1] * strides[rank - 1], values.number(row * inner + i));
        }
    }

private:
    const MLMultiArray& find(const std::string& name) const {
        auto it = arrays_.find(name);
        if (it == arrays_.end()) featureError("the state holds no '" + name + "'");
        return it->second;
    }
    const std::map<std::string, MLMultiArray>& arrays_;
};

// Adds the wall time of one prediction to its model's account, however it ends.
class PredictionClock {
public:
    PredictionClock(std::atomic<std::int64_t>& nanoseconds, std::atomic<std::uint64_t>& count)
        : nanoseconds_(nanoseconds), count_(count), start_(std::chrono::steady_clock::now()) {}
    // Adding in the destructor counts predictions that end in an exception as well. Both totals
    // are atomics, so concurrent predictions can add to them, but time and count are updated
    // separately and a reader may see one without the other.
    ~PredictionClock() {
        nanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
        ++count_;
    }

private:
    std::atomic<std::int64_t>& nanoseconds_;
    std::atomic<std::uint64_t>& count_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace

// The returned array is a handle to the state's own memory, so writing through it changes the
// state.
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

namespace {
// Copies every element of `from` into `to` (same shape and element type, any strides).
void copyElements(const MLMultiArray& from, const MLMultiArray& to) {
    if (from.isContiguous() && to.isContiguous()) {
        if (from.count())
            std::memcpy(to.dataPointer(), from.dataPointer(), static_cast<std::size_t>(from.count()) * elementSize(from.dataType()));
        return;
    }
    for (std::int64_t i = 0; i < from.count(); ++i)
        to.setValueAtOffset(to.storageOffset(i), from.valueAtOffset(from.storageOffset(i)));
}
} // namespace

// Copying the handles alone would share memory with this state, so each buffer gets a new array.
// The bundle identity is carried over, which lets the copy be used for prediction or passed to
// restore.
std::shared_ptr<MLState> MLState::copy() const {
    auto state = std::make_shared<MLState>();
    state->bundle_ = bundle_;
    for (const auto& [name, array] : arrays_) {
        MLMultiArray duplicate(array.shape(), array.dataType());
        copyElements(array, duplicate);
        state->arrays_.emplace(name, duplicate);
    }
    return state;
}

void MLState::restore(const MLState& snapshot) {
    if (snapshot.bundle_ != bundle_)
        throw MLModelError(MLModelError::Code::parameters, "the snapshot belongs to another model bundle");
    // Equal counts together with finding each name below prove that both hold the same names.
    if (snapshot.arrays_.size() != arrays_.size())
        throw MLModelError(MLModelError::Code::parameters, "the snapshot holds other state buffers");
    for (const auto& [name, array] : arrays_) {
        auto it = snapshot.arrays_.find(name);
        if (it == snapshot.arrays_.end() || it->second.shape() != array.shape() || it->second.dataType() != array.dataType())
            throw MLModelError(MLModelError::Code::parameters, "the snapshot's state buffer '" + name + "' does not match");
    }
    // Only now is anything written, so a mismatch leaves this state unchanged. The elements go
    // into the existing arrays, and handles given out earlier by multiArray see the restored
    // values.
    for (const auto& [name, array] : arrays_) copyElements(snapshot.arrays_.at(name), array);
}

// A package is checked first, and its model files are then read from a folder inside it with no
// core data file required. Any other path is taken as the model folder itself and must have that
// file. The path the caller gave is kept as the shown path in both cases.
std::shared_ptr<MLModel> MLModel::load(const fs::path& bundle, const MLModelConfiguration& configuration) {
    if (bundle.extension() == ".mlpackage") {
        checkPackage(bundle);
        return loadFiles({bundle, bundle / bundle::kPackageModelFolder, false, {}}, configuration);
    }
    return loadFiles({bundle, bundle, true, {}}, configuration);
}

std::shared_ptr<MLModel> MLModel::loadFiles(const Files& files, const MLModelConfiguration& configuration) {
    std::shared_ptr<MLModel> model(new MLModel());
    model->path_ = files.shown;
    model->configuration_ = configuration;
    const fs::path& bundle = files.folder;
    std::error_code ec;
    if (!fs::is_directory(bundle, ec)) ioError("model bundle " + bundle.string() + " is not a folder");

    if (files.coreData) {
        const std::string core =
            readFile(bundle / bundle::kCoreDataFile, bundle::kMaxCoreDataBytes, bundle::kCoreDataFile, files.options);
        if (core.size() < bundle::kCoreDataSize ||
            std::memcmp(core.data(), bundle::kCoreDataMagic, sizeof bundle::kCoreDataMagic) != 0)
            ioError("coremldata.bin does not name this runtime's bundle format");
        std::uint32_t version = 0;
        // The version is little-endian at bytes 8 to 11. Going from the highest byte down, bytes
        // 2, 1, 0, 0 give 1 * 256 + 2 = 258. The cast to unsigned char keeps bytes from 128 up
        // from turning negative.
        for (int k = 3; k >= 0; --k) version = version << 8 | static_cast<unsigned char>(core[8 + static_cast<std::size_t>(k)]);
        if (version == 0 || version > bundle::kFormatVersion)
            ioError("bundle format version " + std::to_string(version) + " is not supported");
    }

    BundleDescription parsed = parseBundleDescription(
        readFile(bundle / bundle::kMetadataFile, bundle::kMaxMetadataBytes, bundle::kMetadataFile, files.options),
        configuration.functionName);
    model->description_ = std::move(parsed.description);
    model->outputLayouts_ = std::move(parsed.outputLayouts);
    auto& d = model->description_;
    const std::string& functionName = d.functionName;

    const std::string text = readFile(bundle / bundle::kProgramFile, bundle::kMaxProgramBytes, bundle::kProgramFile, files.options);
    const mil::Program program = mil::parseProgram(text);
    const mil::Function* function = nullptr;
    for (const auto& fn : program.functions)
        if (fn.name == functionName) function = &fn;
    if (!function) ioError("model.mil has no function '" + functionName + "'");
    // Functions that are not loaded take part too, since a state made for one function can be
    // handed to another of the same bundle.
    checkStatesAgree(program);

    const fs::path weightPath = bundle / bundle::kWeightFile;
    std::unique_ptr<WeightFile> weights =
        fs::exists(weightPath, ec) ? std::make_unique<WeightFile>(weightPath, files.options) : std::make_unique<WeightFile>();
    model->program_ = Program::build(*function, *weights, configuration.productPrecision);
    const Program& p = *model->program_;

    // Inputs and states are matched in both directions: each program port needs a description, and
    // each description needs a port. Prediction relies on this when it fills the tensors from the
    // description alone.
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
    }
    for (const auto& [name, desc] : d.stateDescriptionsByName)
        if (!p.state(name)) ioError("metadata.json describes state '" + name + "' that model.mil does not hold");
    // Outputs are checked from the description only, so the program may produce more than the
    // metadata names. Those extras are not returned by run.
    for (auto& [name, desc] : d.outputDescriptionsByName) {
        const auto* port = p.output(name);
        if (!port) ioError("model.mil does not produce output '" + name + "'");
        checkOutput(desc, port->type);
    }
    model->bundle_ = bundleIdentity(files.shown);
    return model;
}

// Builds a model without files whose results come from predict. It leaves program_ unset, and run
// goes by script_ to take the scripted path. The description is completed here because it does not
// come from the bundle parser.
std::shared_ptr<MLModel> MLModel::scripted(MLModelDescription description, ScriptedPrediction predict,
                                           const MLModelConfiguration& configuration) {
    std::shared_ptr<MLModel> model(new MLModel());
    model->configuration_ = configuration;
    // Missing orders fall back to the map's, which is ascending by name. run walks inputOrder to
    // validate inputs, so an empty one would let them through unchecked.
    if (description.inputOrder.empty())
        for (const auto& [name, unused] : description.inputDescriptionsByName) description.inputOrder.push_back(name);
    if (description.outputOrder.empty())
        for (const auto& [name, unused] : description.outputDescriptionsByName) description.outputOrder.push_back(name);
    for (const auto* features :
         {&description.inputDescriptionsByName, &description.outputDescriptionsByName, &description.stateDescriptionsByName})
        for (const auto& [name, desc] : *features)
            if (!desc.multiArrayConstraint)
                throw MLModelError(MLModelError::Code::parameters, "feature '" + name + "' needs a multi-array constraint");
    for (auto& [name, desc] : description.inputDescriptionsByName) {
        auto& c = *desc.multiArrayConstraint;
        if (c.defaultShape.empty()) c.defaultShape = c.shape;
    }
    model->description_ = std::move(description);
    model->script_ = std::move(predict);
    model->bundle_ = scriptedIdentity();
    return model;
}

std::shared_ptr<MLState> MLModel::makeState() const {
    auto state = std::make_shared<MLState>();
    state->bundle_ = bundle_;
    for (const auto& [name, desc] : description_.stateDescriptionsByName) {
        const auto& c = *desc.multiArrayConstraint;
        // The shape is defaultShape, or shape when that is empty, which can happen for scripted
        // models because scripted fills defaultShape for inputs only. run applies the same rule
        // when it checks the state, so both places must stay alike.
        state->arrays_.emplace(name, MLMultiArray(c.defaultShape.empty() ? c.shape : c.defaultShape, c.dataType));
    }
    return state;
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, const MLPredictionOptions& options) const {
    return predict(input, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                       const MLPredictionOptions& options) const {
    return predict(input, &state, options);
}

std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(
    const std::vector<std::shared_ptr<const MLFeatureProvider>>& inputs, const MLPredictionOptions& options) const {
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    results.reserve(inputs.size());
    // Inputs run one after another without a state, so a stateful model fails at the first one. An
    // exception discards the results gathered so far, and an empty provider is noticed only when
    // its turn comes.
    for (const auto& input : inputs) {
        if (!input) featureError("batch holds an empty provider");
        results.push_back(predict(*input, nullptr, options));
    }
    return results;
}

std::shared_ptr<MLFeatureProvider> MLModel::predict(const MLFeatureProvider& input, MLState* state,
                                                    const MLPredictionOptions& options) const {
    // This must be a named local so that it lives until run has returned or thrown.
    PredictionClock clock(predictionNanoseconds_, predictionCount_);
    return run(input, state, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::run(const MLFeatureProvider& input, MLState* state,
                                                const MLPredictionOptions& options) const {
    const auto& d = description_;
    for (const auto& [name, backing] : options.outputBackings) {
        auto it = d.outputDescriptionsByName.find(name);
        if (it == d.outputDescriptionsByName.end()) featureError("output backing '" + name + "' names no output of the model");
        if (backing.isNull()) featureError("output backing '" + name + "' is empty");
    }
    if (!d.stateDescriptionsByName.empty() && !state) featureError("the model is stateful: predict with an MLState");
    if (state) {
        if (state->bundle_ != bundle_) featureError("the state belongs to another model bundle");
        for (const auto& [name, desc] : d.stateDescriptionsByName) {
            auto it = state->arrays_.find(name);
            const auto& c = *desc.multiArrayConstraint;
            if (it == state->arrays_.end() || it->second.shape() != (c.defaultShape.empty() ? c.shape : c.defaultShape))
                featureError("the state does not belong to this model (state '" + name + "')");
        }
    }
    // Every input is read before anything is written, so backings may alias inputs. Inputs
    // whose memory the interpreter can use as it is are not copied.
    std::map<std::string, rt::Tensor> tensors;
    std::vector<std::pair<const char*, const char*>> borrowed;
    for (const auto& name : d.inputOrder) {
        const auto& c = *d.inputDescriptionsByName.at(name).multiArrayConstraint;
        auto value = input.featureValue(name);
        if (!value) featureError("Feature " + name + " is required but not specified.");
        auto array = value->multiArrayValue();
        if (!array) featureError("input '" + name + "' must be a multi-array");
        // Only float against integer matters here: a float64 array is accepted for a float16 input
        // and converted, while an int32 array is refused.
        if (isFloatType(c.dataType) != isFloatType(array->dataType()))
            featureError("input '" + name + "' must hold " + dataTypeName(c.dataType) + " values, not " +
                         dataTypeName(array->dataType()));
        if (!c.shapeConstraint.allows(array->shape(), c.defaultShape))
            featureError("input '" + name + "' has shape " + shapeText(array->shape()) +
                         ", which the model does not accept (it takes " + c.shapeConstraint.description(c.defaultShape) + ")");
        // A script receives the provider itself, so its inputs are validated but no tensors are
        // made.
        if (script_) continue;
        const bool asFloat = isFloatType(c.dataType);
        if (sharesLayout(*array, asFloat)) {
            // The view gets its own handle to the array, which keeps the memory alive even if the
            // provider lets go of it while the tensor is in use.
            auto owner = std::make_shared<const MLMultiArray>(*array);
            tensors[name] = rt::Tensor::view(asFloat ? rt::DType::f32 : rt::DType::i32, array->shape(), owner, array->dataPointer());
            borrowed.push_back(memoryOf(*array));
        } else {
            tensors[name] = tensorFromArray(*array, asFloat);
        }
    }

    std::map<std::string, MLFeatureValue> features;
    if (script_) {
        if (options.cancellationCheck && options.cancellationCheck())
            throw MLModelError(MLModelError::Code::cancelled, "the prediction was cancelled");
        const auto produced = script_(input, state);
        if (!produced) featureError("the scripted model gave no result");
        for (const auto& name : produced->featureNames()) {
            auto value = produced->featureValue(name);
            if (!value) continue;
            auto backing = options.outputBackings.find(name);
            auto array = value->multiArrayValue();
            if (backing != options.outputBackings.end() && array) {
                if (backing->second.shape() != array->shape())
                    featureError("output backing '" + name + "' has shape " + shapeText(backing->second.shape()) +
                                 " but the output has " + shapeText(array->shape()));
                // The detour through a tensor handles differing element types and strides, and
                // because it is a full copy the backing may overlap the array it came from.
                writeArray(tensorFromArray(*array, isFloatType(array->dataType())), backing->second);
                features.emplace(name, MLFeatureValue(backing->second));
            } else {
                features.emplace(name, *value);
            }
        }
        // Declared outputs come first and names the script added follow in ascending order.
        // Without them the order would cover fewer names than the map holds, and featureNames
        // would drop it.
        std::vector<std::string> order = d.outputOrder;
        for (const auto& [name, value] : features)
            if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
        return std::make_shared<MLDictionaryFeatureProvider>(std::move(features), std::move(order));
    }

    std::map<std::string, rt::Tensor> outputs;
    if (state) {
        StateAdapter adapter(state->arrays_);
        outputs = program_->run(tensors, &adapter, options.cancellationCheck);
    } else {
        outputs = program_->run(tensors, nullptr, options.cancellationCheck);
    }
    // An output still held in an input's memory is copied first when a backing would write
    // over that memory (other than writing it onto itself), so no write changes a value
    // that is still to be written.
    for (auto& [name, t] : outputs) {
        // memoryOf counts four bytes an element, so packed tensors are left out. One that is a
        // declared output is refused in the loop below.
        if (t.dtype() == rt::DType::packed) continue;
        const auto mine = memoryOf(t);
        bool inInput = false;
        for (const auto& range : borrowed) inInput = inInput || overlaps(mine, range);
        if (!inInput) continue;
        bool clobbered = false;
        // For example, output y is still a view of input x while the backing of output z is the
        // array of x: writing z would destroy y, so y is moved away. The order of outputs is not
        // considered, so y is copied even when it would be written first.
        for (const auto& [backed, array] : options.outputBackings) {
            const bool ontoItself = backed == name && array.dataPointer() == static_cast<const void*>(t.i()) &&
                                    sharesLayout(array, t.isFloat()) && array.shape() == t.shape();
            clobbered = clobbered || (!ontoItself && overlaps(memoryOf(array), mine));
        }
        if (clobbered) {
            rt::Tensor copy = rt::Tensor::empty(t.dtype(), t.shape());
            if (t.count()) std::memcpy(copy.i(), t.i(), static_cast<std::size_t>(t.count()) * 4);
            t = std::move(copy);
        }
    }
    for (const auto& name : d.outputOrder) {
        const auto& c = *d.outputDescriptionsByName.at(name).multiArrayConstraint;
        const rt::Tensor& t = outputs.at(name);
        if (t.dtype() == rt::DType::packed) featureError("output '" + name + "' is not numeric");
        auto backing = options.outputBackings.find(name);
        MLMultiArray array;
        if (backing != options.outputBackings.end()) {
            // This takes the caller's handle, so the result and the backing share memory. Only the
            // shape must match; writeArray converts to the backing's element type.
            array = backing->second;
            if (array.shape() != t.shape())
                featureError("output backing '" + name + "' has shape " + shapeText(array.shape()) + " but the output has " +
                             shapeText(t.shape()));
        } else {
            auto layout = outputLayouts_.find(name);
            // The element type comes from the metadata, so a float16 output is stored as float16
            // although the tensor holds 32-bit floats.
            array = newOutputArray(t.shape(), c.dataType, layout == outputLayouts_.end() ? OutputLayout{} : layout->second);
        }
        writeArray(t, array);
        features.emplace(name, MLFeatureValue(array));
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features), d.outputOrder);
}

} // namespace tolvek::ml
