#pragma once

#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MilProgram.h"
#include "platform/ml/OutputLayout.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Writes compiled model bundles (and packages) from a description built in C++: inputs,
// states, constants with a chosen weight storage, operations and outputs. Output is
// deterministic: the same calls give byte-identical files.
namespace tolvek::modelgen {

using ml::MLMultiArrayDataType;
using ml::mil::ScalarType;

// A value of the program being built. `shape` dims of -1 are flexible.
struct Var {
    std::string name;
    ScalarType type = ScalarType::fp32;
    std::vector<std::int64_t> shape;
};

// How a constant tensor is stored in the bundle; every form is expanded to 32-bit floats
// when the model loads.
enum class WeightStorage {
    fp32,        // weight file, 32-bit floats
    fp16,        // weight file, 16-bit floats
    int8,        // weight file, per-row (axis 0) symmetric int8 with scales, dequantised at load
    palettized4, // weight file, 16-entry table and packed 4-bit indices
    literal,     // written into model.mil itself
};

// Shape freedom of an input: enumerated shapes or one [lower, upper] range per dimension
// (upper -1: unbounded). The input's `shape` is its default.
struct ShapeFlex {
    std::vector<std::vector<std::int64_t>> enumerated;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
};

// An operation argument: one value, or a tuple of values (`values = (a, b)`).
struct Arg {
    Arg(std::string name, Var var) : name(std::move(name)), vars{std::move(var)} {}
    Arg(std::string name, std::vector<Var> vars) : name(std::move(name)), vars(std::move(vars)), tuple(true) {}
    std::string name;
    std::vector<Var> vars;
    bool tuple = false;
};

struct OutType {
    ScalarType type = ScalarType::fp32;
    std::vector<std::int64_t> shape;
};
inline OutType f32(std::vector<std::int64_t> shape) { return OutType{ScalarType::fp32, std::move(shape)}; }
inline OutType i32(std::vector<std::int64_t> shape) { return OutType{ScalarType::int32, std::move(shape)}; }

// Deliberate faults for the error paths of loaders.
enum class BundleFault {
    none,
    missingOutput,     // the description lists an output the program never makes
    wrongShape,        // the description's first input shape contradicts the program
    truncatedWeights,  // weight.bin cut short in the middle of its last blob
    corruptBlobRecord, // the first blob record loses its sentinel
    missingCoreData,   // no coremldata.bin
    missingMetadata,   // no metadata.json
    truncatedProgram,  // model.mil cut in half
    unknownOperation,  // the first operation renamed to one the runtime does not have
    wrongOutputType,   // the description gives the first output another element type
    shortOutput,       // the description's first output is one longer (last dimension) than the program's
    wrongStateType,    // the description gives the first state another element type
};

class ModelBuilder {
public:
    explicit ModelBuilder(std::string functionName = "main");

    // Starts another function of a multifunction bundle; later calls add to it. The first
    // function is the default unless `setDefaultFunction` says otherwise.
    void addFunction(const std::string& name);
    void setDefaultFunction(const std::string& name);

    Var input(const std::string& name, MLMultiArrayDataType type, std::vector<std::int64_t> shape, ShapeFlex flex = {});
    Var state(const std::string& name, MLMultiArrayDataType type, std::vector<std::int64_t> shape);

    Var constant(const std::vector<float>& values, std::vector<std::int64_t> shape, WeightStorage storage = WeightStorage::fp32,
                 const std::string& name = {});
    Var constantInts(const std::vector<std::int32_t>& values, std::vector<std::int64_t> shape, const std::string& name = {});
    Var scalar(float value);
    Var integer(std::int32_t value);
    Var ints(const std::vector<std::int32_t>& values);
    Var boolean(bool value);
    Var bools(const std::vector<bool>& values);
    Var string(const std::string& value);

    std::vector<Var> op(const std::string& type, const std::vector<Arg>& args, const std::vector<OutType>& outputs,
                        const std::string& name = {});
    Var op(const std::string& type, const std::vector<Arg>& args, const OutType& output, const std::string& name = {});

    // Marks a value as an output of the current function (named by the value's name).
    // `paddedRows` makes the runtime return it with rows padded to 16 elements; the layout
    // form also offers the transposed layout. Flexible dimensions (-1) are described as 0.
    void output(const Var& value, bool paddedRows = false);
    void output(const Var& value, const ml::OutputLayout& layout);

    // Tensors made while predicting rather than stored in the bundle (for large fixed
    // outputs): `value` everywhere, or start, start + step, ... laid out in `shape`.
    Var filled(const std::vector<std::int64_t>& shape, float value, ScalarType type = ScalarType::fp32);
    Var ramp(const std::vector<std::int64_t>& shape, float start, float step, ScalarType type = ScalarType::fp32);

    void setMetadata(const std::string& key, const std::string& value); // author, shortDescription, version, license
    void setCreatorDefined(const std::string& key, const std::string& value);
    // Leaves the creator-defined map out of the description (by default it is written, empty
    // when nothing was set).
    void omitCreatorDefined();
    // Functions with an input that is not fixed carry the flexible-shape information
    // ("[FlexibleShapeInformation = ...]") in model.mil unless this turns it off.
    void setFlexibleShapeMarker(bool on);

    // Writes `<Name>.mlmodelc` (the folder is created; it must not exist).
    void write(const std::filesystem::path& bundle, BundleFault fault = BundleFault::none) const;
    // Writes `<Name>.mlpackage` (Manifest.json plus Data/Model/...).
    void writePackage(const std::filesystem::path& package) const;

    std::string programText() const;
    std::string metadataText() const;
    std::vector<std::uint8_t> weightData() const;

    // A fresh value name with a prefix.
    std::string freshName(const std::string& prefix);

private:
    struct Feature {
        std::string name;
        MLMultiArrayDataType type = MLMultiArrayDataType::float32;
        std::vector<std::int64_t> shape;
        ShapeFlex flex;
        ml::OutputLayout layout;
    };
    struct Function {
        std::string name;
        std::vector<std::string> params;
        std::vector<std::string> lines;
        std::vector<std::string> outputs;
        std::vector<Feature> inputs, states, outputFeatures;
    };

    Function& current() { return functions_.back(); }
    std::string blob(ScalarType type, const std::vector<std::uint8_t>& bytes);
    Var literalConst(const std::string& typeText, ScalarType type, std::vector<std::int64_t> shape, const std::string& body,
                     const std::string& name = {});
    Var blobConst(ScalarType type, std::vector<std::int64_t> shape, const std::vector<std::uint8_t>& bytes, const std::string& name);
    std::string metadataTextWith(BundleFault fault) const;

    std::vector<Function> functions_;
    std::string defaultFunction_;
    std::string flexibleShapeText(const Function& fn) const;

    std::map<std::string, std::string> metadata_, creatorDefined_;
    bool writeCreatorDefined_ = true;
    bool flexibleShapeMarker_ = true;
    std::vector<std::uint8_t> weights_;
    std::uint32_t blobCount_ = 0;
    std::size_t lastBlobData_ = 0, lastBlobSize_ = 0;
    int counter_ = 0;
};

std::string typeText(ScalarType type, const std::vector<std::int64_t>& shape);
ScalarType milType(MLMultiArrayDataType type);

// Deterministic pseudo-random numbers (splitmix64), the same on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    float uniform(float lo, float hi);
    std::vector<float> uniform(std::size_t count, float lo, float hi);

private:
    std::uint64_t state_;
};

} // namespace tolvek::modelgen
