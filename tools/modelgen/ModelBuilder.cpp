/*
 * Builds a model as program text, JSON metadata and a binary weight buffer, and writes them out as
 * a bundle folder or a package. Calls that add inputs, constants or ops append finished lines of
 * text to the current function at once and return a Var holding the name, type and shape for later
 * calls. Values must therefore be created before the ops that use them, since the order of calls
 * is the order of the program. The functions share one weight buffer and one name counter. Writing
 * renders the stored state without changing it, and can apply a chosen fault to the rendered
 * copies.
 */
#include "tools/modelgen/ModelBuilder.h"

#include "platform/ml/BundleFormat.h"
#include "platform/ml/Float16.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tolvek::modelgen {

namespace fs = std::filesystem;
namespace bundle = ml::bundle;

namespace {

// Negative dimensions are unknown ones and print as "?": {-1, 80} gives "[?, 80]". An empty shape
// gives "[]".
std::string dimsText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += shape[i] < 0 ? "?" : std::to_string(shape[i]);
    }
    return text + "]";
}

std::string floatText(float v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(v));
    return buffer;
}

// Escapes quotes and backslashes with a backslash and turns a newline into the two characters \n,
// so the quoted text stays on one line of the program.
std::string milQuoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Overwrites four existing bytes, lowest first, whatever the byte order of the host: 0x12345678 is
// stored as 78 56 34 12. The buffer must already reach at + 4, as nothing is resized here.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

void put64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
    // The low half goes first, which keeps the eight bytes little-endian as a whole.
    put32(out, at, static_cast<std::uint32_t>(v));
    put32(out, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// The empty shape of a scalar counts as 1, and a zero dimension makes the count 0. {2, 3} gives 6.
std::int64_t count(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

void writeFile(const fs::path& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing before the check flushes the buffer, so a write that fails at the last moment, such
    // as on a full disk, is reported too.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeText(const fs::path& path, const std::string& text) { writeFile(path, text.data(), text.size()); }

// Element type as recorded in a blob's header. The fp32 blobs of constant() get theirs through the
// default.
bundle::BlobType blobType(ScalarType type) {
    switch (type) {
    case ScalarType::fp16: return bundle::BlobType::fp16;
    case ScalarType::int8: return bundle::BlobType::int8;
    case ScalarType::uint8: return bundle::BlobType::uint8;
    case ScalarType::int32: return bundle::BlobType::int32;
    default: return bundle::BlobType::fp32;
    }
}

} // namespace

// Type text as it appears before a name: a shape of {1, -1} ends in ", [1, ?]>". Scalars made by
// literalConst() use a bare type name instead.
std::string typeText(ScalarType type, const std::vector<std::int64_t>& shape) {
    return std::string("tensor<") + ml::mil::scalarTypeName(type) + ", " + dimsText(shape) + ">";
}

// float32 is reached through the default, so a type without a case also maps to fp32.
ScalarType milType(MLMultiArrayDataType type) {
    switch (type) {
    case MLMultiArrayDataType::float16: return ScalarType::fp16;
    case MLMultiArrayDataType::float64: return ScalarType::fp64;
    case MLMultiArrayDataType::int32: return ScalarType::int32;
    default: return ScalarType::fp32;
    }
}

// This is the SplitMix64 step: the state advances by a fixed odd constant, wrapping modulo 2^64,
// and the shifts and multiplications mix a copy of it. The sequence depends on the seed and the
// number of draws alone, so changing the order of draws changes the weights that follow.
std::uint64_t Random::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

float Random::uniform(float lo, float hi) {
    // Dropping 11 bits leaves 53, as many as a double holds exactly, and dividing by 2^53 gives a
    // value in [0, 1). With lo = -1 and hi = 1, a unit of 0.5 gives 0. The conversion to float
    // below can still round up to hi.
    const double unit = static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
    return static_cast<float>(lo + (hi - lo) * unit);
}

std::vector<float> Random::uniform(std::size_t n, float lo, float hi) {
    std::vector<float> values(n);
    // One draw per element, in order, so n = 0 leaves the generator where it was.
    for (auto& v : values) v = uniform(lo, hi);
    return values;
}

ModelBuilder::ModelBuilder(std::string functionName) {
    // The buffer starts with a zeroed header: the blob count at byte 0, which blob() updates, and
    // the version at byte 4. The first blob record follows directly after it.
    weights_.assign(bundle::kWeightHeaderSize, 0);
    put32(weights_, 4, bundle::kWeightFileVersion);
    // Copied before the next line moves the string away. The first function is the default until
    // setDefaultFunction() says otherwise.
    defaultFunction_ = functionName;
    functions_.push_back(Function{std::move(functionName), {}, {}, {}, {}, {}, {}});
}

void ModelBuilder::addFunction(const std::string& name) { functions_.push_back(Function{name, {}, {}, {}, {}, {}, {}}); }
void ModelBuilder::setDefaultFunction(const std::string& name) { defaultFunction_ = name; }

// The counter is shared by all prefixes and functions, so names run c_0, w_1, c_2. Names given by
// the caller do not pass through here.
std::string ModelBuilder::freshName(const std::string& prefix) { return prefix + "_" + std::to_string(counter_++); }

Var ModelBuilder::input(const std::string& name, MLMultiArrayDataType type, std::vector<std::int64_t> shape, ShapeFlex flex) {
    // Two shapes are kept: this one, with -1 where a dimension varies, goes into the program text
    // and the returned Var, while the original stays with the input as its default shape.
    std::vector<std::int64_t> declared = shape;
    for (std::size_t k = 0; k < declared.size(); ++k) {
        bool varies = false;
        // A dimension varies if an enumerated shape differs from the default there: shape [1, 4]
        // with [[1, 4], [2, 4]] declares [?, 4]. at() throws for an enumerated shape of too low a
        // rank.
        for (const auto& s : flex.enumerated) varies = varies || s.at(k) != shape[k];
        // A range whose ends are equal is fixed: [[1, 8], [4, 4]] also declares [?, 4]. If ranges
        // are given there must be one for each dimension, or at() throws.
        if (!flex.ranges.empty()) varies = varies || flex.ranges.at(k).first != flex.ranges[k].second;
        if (varies) declared[k] = -1;
    }
    Var var{name, milType(type), declared};
    current().params.push_back(typeText(var.type, declared) + " " + name);
    current().inputs.push_back({name, type, std::move(shape), std::move(flex), {}});
    return var;
}

Var ModelBuilder::state(const std::string& name, MLMultiArrayDataType type, std::vector<std::int64_t> shape) {
    Var var{name, milType(type), shape};
    // States share the parameter list with inputs, in call order, but are wrapped in state<...>
    // and described in the metadata under their own key. Their shapes are fixed.
    current().params.push_back("state<" + typeText(var.type, shape) + "> " + name);
    current().states.push_back({name, type, std::move(shape), {}, {}});
    return var;
}

// Appends one record and its data to the weights and returns the program text that refers to them.
// The order of calls fixes the offsets, so text already returned stays valid as later blobs are
// added.
std::string ModelBuilder::blob(ScalarType type, const std::vector<std::uint8_t>& bytes) {
    const std::size_t offset = weights_.size();
    const std::size_t dataOffset = offset + bundle::kBlobRecordSize;
    // Makes room for the record first, since put32 and put64 write into existing bytes. Whatever
    // part of the record is not set below stays zero.
    weights_.resize(dataOffset, 0);
    put32(weights_, offset, bundle::kBlobSentinel);
    put32(weights_, offset + 4, static_cast<std::uint32_t>(blobType(type)));
    // The size is that of the data without the padding added at the end, and dataOffset is
    // measured from the start of the buffer, not from the record.
    put64(weights_, offset + 8, bytes.size());
    put64(weights_, offset + 16, dataOffset);
    weights_.insert(weights_.end(), bytes.begin(), bytes.end());
    // Remembered so that write() can cut into the last blob for the truncatedWeights fault.
    lastBlobData_ = dataOffset;
    lastBlobSize_ = bytes.size();
    // Rounds the end up to the alignment, so the next record starts on a boundary. Were the
    // alignment 64, 130 bytes would grow to (130 + 63) / 64 * 64 = 192.
    weights_.resize((weights_.size() + bundle::kBlobAlignment - 1) / bundle::kBlobAlignment * bundle::kBlobAlignment, 0);
    // Keeps the header count in step with the records; the increment comes first, so the first
    // blob stores 1.
    put32(weights_, 0, ++blobCount_);
    // The offset given to the program is that of the record, not of the data behind it.
    return "BLOBFILE(path = string(\"" + std::string(bundle::kWeightPathInProgram) + "\"), offset = uint64(" + std::to_string(offset) +
           "))";
}

// Emits a constant whose value stands in the program text. The body must already be valid text,
// quoted or bracketed as needed. integer(3) on a new builder gives: int32 c_0 = const()[name =
// string("c_0"), val = int32(3)];
Var ModelBuilder::literalConst(const std::string& type, ScalarType element, std::vector<std::int64_t> shape, const std::string& body,
                               const std::string& name) {
    Var var{name.empty() ? freshName("c") : name, element, std::move(shape)};
    current().lines.push_back(type + " " + var.name + " = const()[name = string(" + milQuoted(var.name) + "), val = " + type + "(" +
                              body + ")];");
    return var;
}

Var ModelBuilder::blobConst(ScalarType type, std::vector<std::int64_t> shape, const std::vector<std::uint8_t>& bytes,
                            const std::string& name) {
    // Built before shape is moved into the Var on the next line, and used twice in the text below.
    const std::string t = typeText(type, shape);
    Var var{name.empty() ? freshName("w") : name, type, std::move(shape)};
    // Calling blob() here also appends the bytes to the weights, so the line and its data are
    // added together.
    current().lines.push_back(t + " " + var.name + " = const()[name = string(" + milQuoted(var.name) + "), val = " + t + "(" +
                              blob(type, bytes) + ")];");
    return var;
}

Var ModelBuilder::constant(const std::vector<float>& values, std::vector<std::int64_t> shape, WeightStorage storage,
                           const std::string& name) {
    // An empty shape counts as 1, so a scalar needs exactly one value, and a shape with a zero
    // dimension needs none.
    if (static_cast<std::int64_t>(values.size()) != count(shape)) throw std::invalid_argument("constant values do not fit the shape");
    switch (storage) {
    case WeightStorage::literal: {
        std::string body = "[";
        for (std::size_t k = 0; k < values.size(); ++k) body += (k ? ", " : "") + floatText(values[k]);
        body += "]";
        // A scalar is written as a bare number with the plain type fp32, without brackets or a
        // tensor type.
        if (shape.empty()) body = values.empty() ? "0" : floatText(values[0]);
        return literalConst(shape.empty() ? "fp32" : typeText(ScalarType::fp32, shape), ScalarType::fp32, shape, body, name);
    }
    case WeightStorage::fp32: {
        std::vector<std::uint8_t> bytes(values.size() * 4);
        // data() of an empty vector may be null, which memcpy must not be given even for a size of
        // zero.
        if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
        return blobConst(ScalarType::fp32, shape, bytes, name);
    }
    case WeightStorage::fp16: {
        std::vector<std::uint16_t> halves(values.size());
        // The returned Var is fp16, so ops that use it see half precision. The int8 and
        // palettized4 cases instead expand their data and return fp32.
        ml::floatsToHalves(values.data(), halves.data(), values.size());
        std::vector<std::uint8_t> bytes(values.size() * 2);
        if (!values.empty()) std::memcpy(bytes.data(), halves.data(), bytes.size());
        return blobConst(ScalarType::fp16, shape, bytes, name);
    }
    case WeightStorage::int8: {
        // Each index of the first dimension gets a scale of its own, so one row with large values
        // does not cost the others precision. per is the number of values in a row, with zero rows
        // kept out of the division.
        const std::int64_t rows = shape.empty() ? 1 : shape[0];
        const std::int64_t per = rows ? static_cast<std::int64_t>(values.size()) / rows : 0;
        std::vector<std::uint8_t> q(values.size());
        std::vector<float> scales(static_cast<std::size_t>(rows));
        for (std::int64_t r = 0; r < rows; ++r) {
            float mx = 0.0f;
            for (std::int64_t k = 0; k < per; ++k) mx = std::max(mx, std::fabs(values[static_cast<std::size_t>(r * per + k)]));
            // The largest magnitude in the row maps to 127. A row of zeros takes scale 1, as
            // dividing by a zero scale would give NaN.
            const float scale = mx > 0.0f ? mx / 127.0f : 1.0f;
            scales[static_cast<std::size_t>(r)] = scale;
            for (std::int64_t k = 0; k < per; ++k) {
                // For a row {0.5, -1.27} the scale is 0.01 and the codes are 50 and -127. The
                // clamp keeps codes within -127 to 127, so the range is symmetric and -128 is not
                // used. Going through int8_t keeps the two's complement bits: -127 is stored as
                // 0x81.
                const float v = std::nearbyint(values[static_cast<std::size_t>(r * per + k)] / scale);
                q[static_cast<std::size_t>(r * per + k)] =
                    static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(v, -127.0f, 127.0f)));
            }
        }
        const std::string base = name.empty() ? freshName("w") : name;
        const std::vector<std::int64_t> channels{rows};
        // The parts are emitted before the dequantize line that names them. They take suffixed
        // names, leaving the base name to the final value that callers refer to.
        Var data = blobConst(ScalarType::int8, shape, q, base + "_q");
        std::vector<std::uint8_t> scaleBytes(scales.size() * 4);
        std::memcpy(scaleBytes.data(), scales.data(), scaleBytes.size());
        Var scale = blobConst(ScalarType::fp32, channels, scaleBytes, base + "_scale");
        // The codes are symmetric about zero, so each row's zero point is 0.
        std::vector<std::uint8_t> zero(static_cast<std::size_t>(rows), 0);
        Var zp = blobConst(ScalarType::int8, channels, zero, base + "_zp");
        // Axis 0 matches the rows above: one scale and one zero point for each index of the first
        // dimension.
        Var axis = integer(0);
        const std::string t = typeText(ScalarType::fp32, shape);
        current().lines.push_back(t + " " + base + " = constexpr_affine_dequantize(quantized_data = " + data.name +
                                  ", zero_point = " + zp.name + ", scale = " + scale.name + ", axis = " + axis.name +
                                  ")[name = string(" + milQuoted(base) + ")];");
        return Var{base, ScalarType::fp32, shape};
    }
    case WeightStorage::palettized4: {
        float lo = values.empty() ? 0.0f : *std::min_element(values.begin(), values.end());
        float hi = values.empty() ? 0.0f : *std::max_element(values.begin(), values.end());
        std::vector<float> lut(16);
        // Sixteen evenly spaced levels, with entry 0 at lo and entry 15 at hi. For -1 to 1 the
        // step is 2/15.
        for (int k = 0; k < 16; ++k) lut[static_cast<std::size_t>(k)] = lo + (hi - lo) * static_cast<float>(k) / 15.0f;
        // Four bits per value, rounded up to whole bytes: 5 values take (20 + 7) / 8 = 3 bytes.
        std::vector<std::uint8_t> packed((values.size() * 4 + 7) / 8, 0);
        for (std::size_t e = 0; e < values.size(); ++e) {
            // Picks the nearest level. In the range -1 to 1 a value of 0 lands on 7.5, which the
            // default rounding mode takes to the even index 8. If all values are equal the
            // division would be by zero, so index 0 is used; the sixteen levels are then equal as
            // well.
            const int index = hi > lo ? static_cast<int>(std::nearbyint((values[e] - lo) / (hi - lo) * 15.0f)) : 0;
            // Even elements fill the low half of a byte and odd ones the high half: indices 3 and
            // 10 pack to 0xA3.
            packed[e / 2] |= static_cast<std::uint8_t>((index & 15) << (4 * (e % 2)));
        }
        const std::string base = name.empty() ? freshName("w") : name;
        std::vector<std::uint8_t> lutBytes(64);
        std::memcpy(lutBytes.data(), lut.data(), 64);
        Var table = blobConst(ScalarType::fp32, {16}, lutBytes, base + "_lut");
        Var indices = blobConst(ScalarType::uint8, {static_cast<std::int64_t>(packed.size())}, packed, base + "_indices");
        // The packed indices are a flat byte list, and 5 and 6 values both fill 3 bytes, so the
        // real shape has to be passed to the op separately.
        std::vector<std::int32_t> dims(shape.begin(), shape.end());
        Var shapeVar = ints(dims);
        const std::string t = typeText(ScalarType::fp32, shape);
        current().lines.push_back(t + " " + base + " = constexpr_lut_to_dense(lut = " + table.name + ", indices = " + indices.name +
                                  ", shape = " + shapeVar.name + ")[name = string(" + milQuoted(base) + ")];");
        return Var{base, ScalarType::fp32, shape};
    }
    }
    // Each case above returns, so this is reached by a value outside the handled enumerators.
    throw std::invalid_argument("unknown weight storage");
}

Var ModelBuilder::constantInts(const std::vector<std::int32_t>& values, std::vector<std::int64_t> shape, const std::string& name) {
    std::string body = "[";
    for (std::size_t k = 0; k < values.size(); ++k) body += (k ? ", " : "") + std::to_string(values[k]);
    body += "]";
    // A scalar is written without brackets and takes the first value; at() throws if there is
    // none.
    if (shape.empty()) return literalConst("int32", ScalarType::int32, {}, std::to_string(values.at(0)), name);
    return literalConst(typeText(ScalarType::int32, shape), ScalarType::int32, shape, body, name);
}

// Each call emits a new constant line under a fresh name, even for a value used before.
Var ModelBuilder::scalar(float value) { return literalConst("fp32", ScalarType::fp32, {}, floatText(value)); }
Var ModelBuilder::integer(std::int32_t value) { return literalConst("int32", ScalarType::int32, {}, std::to_string(value)); }
// Makes a rank-1 tensor: {1, 0} gets shape [2], the form used here for shape arguments.
Var ModelBuilder::ints(const std::vector<std::int32_t>& values) {
    return constantInts(values, {static_cast<std::int64_t>(values.size())});
}
Var ModelBuilder::boolean(bool value) { return literalConst("bool", ScalarType::bool_, {}, value ? "true" : "false"); }
Var ModelBuilder::bools(const std::vector<bool>& values) {
    std::string body = "[";
    // The std::string conversion is needed because two C strings cannot be joined with +.
    for (std::size_t k = 0; k < values.size(); ++k) body += std::string(k ? ", " : "") + (values[k] ? "true" : "false");
    body += "]";
    const std::vector<std::int64_t> shape{static_cast<std::int64_t>(values.size())};
    return literalConst(typeText(ScalarType::bool_, shape), ScalarType::bool_, shape, body);
}
Var ModelBuilder::string(const std::string& value) { return literalConst("string", ScalarType::string, {}, milQuoted(value)); }

// Emits one line: the typed outputs, then the op with its named arguments. Output types and shapes
// are written as the caller states them; nothing is inferred from the arguments.
std::vector<Var> ModelBuilder::op(const std::string& type, const std::vector<Arg>& args, const std::vector<OutType>& outputs,
                                  const std::string& name) {
    std::vector<Var> results;
    std::string line;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // One output takes the given name as it is. Several get an index, so "split" gives split_0
        // and split_1. Without a name each output gets a fresh one made from the op type.
        Var v{name.empty() || outputs.size() > 1 ? (name.empty() ? freshName(type) : name + "_" + std::to_string(i)) : name,
              outputs[i].type, outputs[i].shape};
        line += (i ? ", " : "") + typeText(v.type, v.shape) + " " + v.name;
        results.push_back(std::move(v));
    }
    line += " = " + type + "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        line += (i ? ", " : "") + args[i].name + " = ";
        // A tuple is written in parentheses even with one element, as in values = (a, b). A plain
        // argument needs at least one Var, or at() throws.
        if (args[i].tuple) {
            line += "(";
            for (std::size_t k = 0; k < args[i].vars.size(); ++k) line += (k ? ", " : "") + args[i].vars[k].name;
            line += ")";
        } else {
            line += args[i].vars.at(0).name;
        }
    }
    // The op is named after its first output, so an op without outputs throws here, before a line
    // is added.
    line += ")[name = string(" + milQuoted(results.at(0).name) + ")];";
    current().lines.push_back(std::move(line));
    return results;
}

Var ModelBuilder::op(const std::string& type, const std::vector<Arg>& args, const OutType& output, const std::string& name) {
    // Wrapping the output in a vector selects the overload above; its one result is then
    // unwrapped.
    return op(type, args, std::vector<OutType>{output}, name).at(0);
}

void ModelBuilder::output(const Var& value, bool paddedRows) { output(value, ml::OutputLayout{paddedRows, false}); }

void ModelBuilder::output(const Var& value, const ml::OutputLayout& layout) {
    MLMultiArrayDataType type = MLMultiArrayDataType::float32;
    if (value.type == ScalarType::fp16) type = MLMultiArrayDataType::float16;
    if (value.type == ScalarType::fp64) type = MLMultiArrayDataType::float64;
    // Booleans are exposed as int32, as the multi-array types used here include no bool.
    if (value.type == ScalarType::int32 || value.type == ScalarType::bool_) type = MLMultiArrayDataType::int32;
    std::vector<std::int64_t> shape = value.shape;
    for (auto& d : shape)
        if (d < 0) d = 0; // sized by the data
    // The program's return list and the metadata's outputs are separate lists, and both must grow
    // here to stay in step.
    current().outputs.push_back(value.name);
    current().outputFeatures.push_back({value.name, type, shape, {}, layout});
}

Var ModelBuilder::filled(const std::vector<std::int64_t>& shape, float value, ScalarType type) {
    std::vector<std::int32_t> dims(shape.begin(), shape.end());
    // An int32 fill needs an integer constant, so the value loses its fraction; other types get an
    // fp32 constant.
    Var v = type == ScalarType::int32 ? integer(static_cast<std::int32_t>(value)) : scalar(value);
    return op("fill", {{"shape", ints(dims)}, {"value", v}}, OutType{type, shape});
}

Var ModelBuilder::ramp(const std::vector<std::int64_t>& shape, float start, float step, ScalarType type) {
    // Builds a flat range and reshapes it, so values rise fastest along the last axis: shape {2,
    // 3} from 0 by 1 gives rows 0 1 2 and 3 4 5. The end of range_1d is exclusive. Four floats
    // from 0 by 0.1 use an end of 0.35, and three integers from 0 by 2 use 6 exactly.
    const std::int64_t n = count(shape);
    const bool whole = type == ScalarType::int32;
    auto number = [&](float v) { return whole ? integer(static_cast<std::int32_t>(v)) : scalar(v); };
    // Half a step short of the last value's successor, so rounding cannot add or drop one.
    const float end = whole ? start + step * static_cast<float>(n) : start + step * (static_cast<float>(n) - 0.5f);
    Var flat = op("range_1d", {{"start", number(start)}, {"end", number(end)}, {"step", number(step)}}, OutType{type, {n}});
    std::vector<std::int32_t> dims(shape.begin(), shape.end());
    return op("reshape", {{"x", flat}, {"shape", ints(dims)}}, OutType{type, shape});
}

void ModelBuilder::setMetadata(const std::string& key, const std::string& value) { metadata_[key] = value; }
void ModelBuilder::setCreatorDefined(const std::string& key, const std::string& value) { creatorDefined_[key] = value; }
// Keys set earlier are kept, but the section is left out of the metadata as a whole.
void ModelBuilder::omitCreatorDefined() { writeCreatorDefined_ = false; }
void ModelBuilder::setFlexibleShapeMarker(bool on) { flexibleShapeMarker_ = on; }

// The flexible-shape information of a function's inputs, as attribute text: the default
// shape of each input that is not fixed, and its ranges or enumerated shapes.
std::string ModelBuilder::flexibleShapeText(const Function& fn) const {
    auto shapeList = [](const std::vector<std::int64_t>& shape) {
        std::string text = "[";
        for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
        return text + "]";
    };
    std::string defaults, ranges, enumerated;
    for (const auto& f : fn.inputs) {
        // Fixed inputs are skipped, so a function with no flexible input ends up with no attribute
        // at all.
        if (f.flex.enumerated.empty() && f.flex.ranges.empty()) continue;
        defaults += (defaults.empty() ? "{\"" : ", {\"") + f.name + "\", " + shapeList(f.shape) + "}";
        // Ranges take precedence: an input with both kinds is listed here by its ranges alone. An
        // input x ranging over [[1, 8], [4, 4]] adds {"x", [[1, 8], [4, 4]]}.
        if (!f.flex.ranges.empty()) {
            std::string list = "[";
            for (std::size_t k = 0; k < f.flex.ranges.size(); ++k)
                list +=
                    (k ? ", [" : "[") + std::to_string(f.flex.ranges[k].first) + ", " + std::to_string(f.flex.ranges[k].second) + "]";
            ranges += (ranges.empty() ? "{\"" : ", {\"") + f.name + "\", " + list + "]}";
        } else {
            std::string list = "[";
            for (std::size_t k = 0; k < f.flex.enumerated.size(); ++k) list += (k ? ", " : "") + shapeList(f.flex.enumerated[k]);
            enumerated += (enumerated.empty() ? "{\"" : ", {\"") + f.name + "\", " + list + "]}";
        }
    }
    if (defaults.empty()) return {};
    std::string text = "[FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, "
                       "list<tensor<int32, [?]>, ?>>>>(((\"DefaultShapes\", {" +
                       defaults + "})";
    // The tuple opened above always holds DefaultShapes; these entries join it only when some
    // input uses them.
    if (!ranges.empty()) text += ", (\"RangeDims\", {" + ranges + "})";
    if (!enumerated.empty()) text += ", (\"EnumeratedShapes\", {" + enumerated + "})";
    return text + "))]";
}

std::string ModelBuilder::programText() const {
    std::string text = "program(1.0)\n[buildInfo = dict<string, string>({{\"generator\", \"tolvek-modelgen\"}})]\n{\n";
    for (const auto& fn : functions_) {
        text += "    func " + fn.name + "<ios18>(";
        for (std::size_t i = 0; i < fn.params.size(); ++i) text += (i ? ", " : "") + fn.params[i];
        text += ")";
        // With the marker off, varying dimensions still print as "?" in the parameters, but the
        // attribute listing their permitted shapes is left out.
        if (flexibleShapeMarker_) {
            const std::string flexible = flexibleShapeText(fn);
            if (!flexible.empty()) text += " " + flexible;
        }
        text += " {\n";
        for (const auto& line : fn.lines) text += "        " + line + "\n";
        text += "    } -> (";
        for (std::size_t i = 0; i < fn.outputs.size(); ++i) text += (i ? ", " : "") + fn.outputs[i];
        text += ");\n";
    }
    return text + "}\n";
}

std::string ModelBuilder::metadataText() const { return metadataTextWith(BundleFault::none); }

std::string ModelBuilder::metadataTextWith(BundleFault fault) const {
    using nlohmann::ordered_json;
    // ordered_json keeps keys in the order of insertion, so the assignments below set the layout
    // of the file.
    ordered_json root;
    root["formatVersion"] = bundle::kFormatVersion;
    // These keys are set after formatVersion and before the others, so an entry with the same name
    // replaces formatVersion, while defaultFunction and functions are assigned later and win.
    for (const auto& [k, v] : metadata_) root[k] = v;
    if (writeCreatorDefined_) {
        root["creatorDefined"] = ordered_json::object();
        for (const auto& [k, v] : creatorDefined_) root["creatorDefined"][k] = v;
    }
    root["defaultFunction"] = defaultFunction_;
    root["functions"] = ordered_json::object();
    // Optional keys are written only when set, so a fixed input or a plain output has just name,
    // dataType and shape. The shape is the default one, without -1 for varying dimensions.
    auto feature = [](const Feature& f) {
        ordered_json item;
        item["name"] = f.name;
        item["dataType"] = ml::dataTypeName(f.type);
        item["shape"] = f.shape;
        if (!f.flex.enumerated.empty()) item["enumeratedShapes"] = f.flex.enumerated;
        if (!f.flex.ranges.empty()) {
            ordered_json ranges = ordered_json::array();
            for (const auto& [lo, hi] : f.flex.ranges) ranges.push_back({lo, hi});
            item["shapeRanges"] = ranges;
        }
        if (f.layout.paddedRows) item["paddedRows"] = true;
        if (f.layout.transposed) item["transposed"] = true;
        return item;
    };
    for (std::size_t fi = 0; fi < functions_.size(); ++fi) {
        const auto& fn = functions_[fi];
        ordered_json entry;
        entry["inputs"] = ordered_json::array();
        for (std::size_t i = 0; i < fn.inputs.size(); ++i) {
            Feature f = fn.inputs[i];
            // Works on the copy f, so the builder is unchanged and can be written again intact. A
            // shape of [1, 4] becomes [1, 5], at odds with the program text. Scalars are skipped,
            // as back() needs an element.
            if (fault == BundleFault::wrongShape && fi == 0 && i == 0 && !f.shape.empty()) f.shape.back() += 1;
            entry["inputs"].push_back(feature(f));
        }
        // Another element type of the same kind of number the loader would otherwise accept.
        auto otherType = [](MLMultiArrayDataType t) {
            // The result differs from t for any input: float16 becomes float32, and everything
            // else becomes float16.
            return t == MLMultiArrayDataType::float16 ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::float16;
        };
        entry["outputs"] = ordered_json::array();
        for (std::size_t i = 0; i < fn.outputFeatures.size(); ++i) {
            Feature f = fn.outputFeatures[i];
            if (fi == 0 && i == 0 && fault == BundleFault::wrongOutputType) f.type = otherType(f.type);
            // The metadata asks for one more element in the last dimension than the program
            // declares: [1, 4] becomes [1, 5].
            if (fi == 0 && i == 0 && fault == BundleFault::shortOutput && !f.shape.empty()) f.shape.back() += 1;
            entry["outputs"].push_back(feature(f));
        }
        // Adds an output that the function's return list does not gain, on the first function.
        if (fault == BundleFault::missingOutput && fi == 0)
            entry["outputs"].push_back(feature({"missing_output", MLMultiArrayDataType::float32, {1}, {}, {}}));
        entry["states"] = ordered_json::array();
        for (std::size_t i = 0; i < fn.states.size(); ++i) {
            Feature f = fn.states[i];
            // Unlike the faults above this has no check on the function index, so the first state
            // of each function is changed.
            if (i == 0 && fault == BundleFault::wrongStateType) f.type = otherType(f.type);
            entry["states"].push_back(feature(f));
        }
        root["functions"][fn.name] = entry;
    }
    return root.dump(2) + "\n";
}

std::vector<std::uint8_t> ModelBuilder::weightData() const { return weights_; }

void ModelBuilder::write(const fs::path& path, BundleFault fault) const {
    // create_directory returns false for an existing folder, so an earlier bundle is not
    // overwritten. The parent folder must exist already.
    if (!fs::create_directory(path)) throw std::runtime_error("bundle folder exists: " + path.string());
    fs::create_directory(path / "weights");
    if (fault != BundleFault::missingCoreData) {
        // Zero-filled, so bytes beyond the magic and the version byte at offset 8 are written as
        // zero.
        char header[bundle::kCoreDataSize] = {};
        std::memcpy(header, bundle::kCoreDataMagic, sizeof bundle::kCoreDataMagic);
        header[8] = static_cast<char>(bundle::kFormatVersion);
        writeFile(path / bundle::kCoreDataFile, header, sizeof header);
    }
    std::string program = programText();
    if (fault == BundleFault::truncatedProgram) program.resize(program.size() / 2);
    if (fault == BundleFault::unknownOperation) {
        // Rename the first non-constant operation.
        for (const char* op : {" = linear(", " = add(", " = matmul(", " = conv(", " = relu(", " = mul(", " = identity("}) {
            // The kinds are tried in list order, not by position: a program with an add before a
            // linear has the linear renamed. The " = " and "(" in each pattern keep it from
            // matching names elsewhere, and the replacement puts them back.
            auto at = program.find(op);
            if (at != std::string::npos) {
                program.replace(at, std::strlen(op), " = no_such_operation(");
                break;
            }
        }
    }
    writeText(path / bundle::kProgramFile, program);
    if (fault != BundleFault::missingMetadata) writeText(path / bundle::kMetadataFile, metadataTextWith(fault));
    // The weight faults below edit a copy, since the method is const and the buffer may be written
    // again.
    std::vector<std::uint8_t> weights = weights_;
    // Cuts the file halfway through the data of the last blob, so its record promises more bytes
    // than remain. A zero lastBlobData_ means there is no blob to cut.
    if (fault == BundleFault::truncatedWeights && lastBlobData_ > 0) weights.resize(lastBlobData_ + lastBlobSize_ / 2);
    // The first record starts right after the header, and its sentinel is overwritten. A buffer no
    // longer than the header has no record.
    if (fault == BundleFault::corruptBlobRecord && weights.size() > bundle::kWeightHeaderSize)
        put32(weights, bundle::kWeightHeaderSize, 0x12345678u);
    writeFile(path / bundle::kWeightFile, weights.data(), weights.size());
}

// Writes an outer folder holding a manifest and, inside the model folder it names, the program,
// metadata and weights. Takes no fault, and does not write the core data file that write() puts in
// a bundle.
void ModelBuilder::writePackage(const fs::path& package) const {
    if (!fs::create_directory(package)) throw std::runtime_error("package folder exists: " + package.string());
    const fs::path model = package / bundle::kPackageModelFolder;
    // create_directories makes the missing levels in one call, as neither the model folder nor its
    // weights folder exists yet.
    fs::create_directories(model / "weights");
    writeText(package / bundle::kManifestFile,
              "{\n  \"fileFormatVersion\": \"1.0.0\",\n  \"modelFolder\": \"" + std::string(bundle::kPackageModelFolder) + "\"\n}\n");
    writeText(model / bundle::kProgramFile, programText());
    writeText(model / bundle::kMetadataFile, metadataText());
    writeFile(model / bundle::kWeightFile, weights_.data(), weights_.size());
}

} // namespace tolvek::modelgen
