/*
 * Compiles one parsed model function into a Program, a straight list of operation steps over
 * numbered value slots, and runs that list on input tensors. Statements are walked once in source
 * order: constants and constant expressions are settled at load time, while other operations
 * become steps whose arguments are slot numbers. Constant data from the weight file stays in its
 * stored form until an operation needs it as a tensor, and preparing a step may replace it
 * altogether. A last pass fixes the slot numbering, with constants first and locals after them,
 * drops constants no longer needed and records where each local dies. A run then points a table at
 * the shared constants and at its own fresh locals, executes the steps in order and collects the
 * outputs.
 */
#include "platform/ml/Program.h"

#include "platform/ml/MLModelError.h"
#include "platform/ml/TensorLimit.h"

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tolvek::ml {

namespace {

// Being noreturn lets value-returning functions such as constTensor end in a call to this without
// a return statement. Load errors raised here carry the io code and the model.mil line, unlike
// errors raised during a run.
[[noreturn]] void fail(int line, const std::string& message) {
    throw MLModelError(MLModelError::Code::io, "model.mil line " + std::to_string(line) + ": " + message);
}

// The interpreter works with three element types here, so integer types of any width collapse to
// i32. Strings would land there too, which is why callers deal with strings before asking for a
// runtime type.
rt::DType runtimeType(mil::ScalarType type) {
    if (mil::isFloatType(type)) return rt::DType::f32;
    if (type == mil::ScalarType::bool_) return rt::DType::boolean;
    return rt::DType::i32;
}

// Why a tensor of this element type and shape does not match its declared type, or an empty
// text when it does.
std::string shapeMismatch(const mil::ValueType& type, rt::DType dtype, const std::vector<std::int64_t>& shape) {
    const rt::DType want = runtimeType(type.element);
    // Integers and booleans may stand in for each other, but a float never matches a non-float in
    // either direction.
    const bool compatible = want == dtype || (want != rt::DType::f32 && (dtype == rt::DType::i32 || dtype == rt::DType::boolean));
    if (!compatible)
        return std::string("holds ") + rt::dtypeName(dtype) + " values but is declared " + mil::scalarTypeName(type.element);
    // A scalar is declared without dimensions, so it counts as rank 0. The test below also lets a
    // one-element tensor of any rank pass for it: shape {1, 1} has a count of 1 and is accepted,
    // shape {2} is not.
    const std::size_t rank = type.kind == mil::ValueType::Kind::scalar ? 0 : type.dims.size();
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    if (shape.size() != rank && !(rank == 0 && count == 1))
        return "has shape " + shapeText(shape) + " but is declared with rank " + std::to_string(rank);
    // A negative dimension on either side means the size is not fixed and matches anything.
    // Declared {-1, 4} accepts {7, 4} but refuses {7, 5}.
    if (shape.size() == rank)
        for (std::size_t k = 0; k < rank; ++k)
            if (type.dims[k] >= 0 && shape[k] >= 0 && type.dims[k] != shape[k])
                return "has shape " + shapeText(shape) + " but is declared " + shapeText(type.dims);
    return {};
}

// Why a value does not match its declared type, or an empty text when it does.
std::string mismatch(const mil::ValueType& type, const rt::Value& value) {
    // Kinds other than scalar, tensor and state have no shape to compare, so their values pass
    // unchecked.
    if (type.kind == mil::ValueType::Kind::other) return {};
    if (type.element == mil::ScalarType::string) return value.kind == rt::Value::Kind::string ? "" : "expected a string";
    // A state's content is checked by its declared shape and type, without reading it.
    if (value.kind == rt::Value::Kind::stateContent && value.content)
        return shapeMismatch(type, value.content->dtype, value.content->shape);
    // This also catches a result slot that an operation left unfilled, since run hands out empty
    // values and checks them here afterwards.
    if (value.kind != rt::Value::Kind::tensor || !value.tensor.valid()) return "expected a tensor";
    return shapeMismatch(type, value.tensor.dtype(), value.tensor.shape());
}

// The rfind call with position 0 can only match at the very start, so it tests for the prefix
// without searching the rest of the name.
bool isConstexpr(const std::string& op) { return op == "const" || op.rfind("constexpr_", 0) == 0; }

// Turns a literal written in the model text into an interpreter value. Numbers arrive as doubles
// and are narrowed to f32 or to 32-bit integers; a string is accepted only as a single scalar.
rt::Value literalValue(const mil::Literal& lit, int line) {
    rt::Value v;
    if (lit.type.kind == mil::ValueType::Kind::other) fail(line, "structured literals cannot be used as values");
    if (lit.type.element == mil::ScalarType::string) {
        if (lit.type.kind != mil::ValueType::Kind::scalar || lit.strings.size() != 1) fail(line, "string tensors are not supported");
        v.kind = rt::Value::Kind::string;
        v.text = lit.strings[0];
        return v;
    }
    // An empty shape has a count of 1, so a scalar literal must carry exactly one number to pass
    // the size check below.
    const auto shape = lit.type.kind == mil::ValueType::Kind::scalar ? std::vector<std::int64_t>{} : lit.type.dims;
    const rt::DType dtype = runtimeType(lit.type.element);
    v.tensor = rt::Tensor::empty(dtype, shape);
    if (static_cast<std::int64_t>(lit.numbers.size()) != v.tensor.count()) fail(line, "literal size does not match its shape");
    for (std::size_t k = 0; k < lit.numbers.size(); ++k) {
        const double n = lit.numbers[k];
        if (dtype == rt::DType::f32) {
            v.tensor.f()[k] = static_cast<float>(n);
        } else {
            // The range is tested on the double, before the cast, because converting an
            // out-of-range double to an integer is undefined in C++. Booleans take this path as
            // well and are written through the integer accessor.
            if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
                fail(line, "integer literal outside the 32-bit range");
            v.tensor.i()[k] = static_cast<std::int32_t>(n);
        }
    }
    return v;
}

// A constant as the bundle stores it, expanded into an interpreter tensor only when an
// operation reads it as one: a weight-file record, an affine-quantised tensor or a
// palettized one (the last two keep their codes or indices where they lie).
struct StoredConstant {
    // Decides which of the later fields have meaning and how expand reads the bytes. For affine
    // and palette constants the element field only describes the stored codes; the values they
    // stand for are f32.
    enum class Kind { blob, affine, palette } kind = Kind::blob;
    std::vector<std::int64_t> shape;
    mil::ScalarType element = mil::ScalarType::fp32; // blob: the stored element type
    // Points into memory this struct does not own. The owner field keeps that memory alive, so the
    // two must be copied together.
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    std::shared_ptr<const void> owner;
    const WeightMapping* mapping = nullptr;
    bool unsignedCodes = false; // affine
    std::int64_t axis = 0;      // affine: the channel axis
    // The scale and zero lists are sized independently: one may hold a single value while the
    // other holds one per channel, so readers must test each size separately.
    std::vector<float> scale;   // affine: one value, or one per channel
    std::vector<std::int32_t> zero;
    std::vector<float> table; // palette
    // Bits per palette index. The table holds exactly 2 to this power entries, so an index made of
    // that many bits cannot run past its end.
    unsigned bits = 0;

    // Takes the shape and the bytes (not copied) of a stored blob.
    void hold(const StoredBlob& blob) {
        shape = blob.shape;
        element = blob.type;
        data = blob.data;
        bytes = blob.bytes;
        owner = blob.owner;
        mapping = blob.mapping;
    }
};

// Raw bytes of a constant that feeds a constant expression: its stored bytes when it is a
// weight-file record of 8-bit integers, else a copy of its integer values (checked to fit).
struct ConstantBytes {
    StoredBlob blob; // shape and bytes
    // Tells whether a byte such as 0xFF means 255 or -1, which the raw bytes alone cannot say.
    bool isUnsigned = false;
};

// Computes (code - zero) * scale for each element, treating the tensor as outer blocks of
// channels, each channel being a run of inner consecutive bytes. For shape {2, 3, 4} and axis 1
// that gives outer 2, channels 3 and inner 4. The caller must already have checked that the axis
// is in range and that there is one byte per element.
rt::Tensor expandAffine(const StoredConstant& c) {
    rt::Tensor t = rt::Tensor::empty(rt::DType::f32, c.shape);
    const auto rank = static_cast<std::int64_t>(c.shape.size());
    const std::int64_t channels = rank ? c.shape[static_cast<std::size_t>(c.axis)] : 1;
    std::int64_t inner = 1;
    for (std::int64_t k = c.axis + 1; k < rank; ++k) inner *= c.shape[static_cast<std::size_t>(k)];
    // A zero-sized dimension would make the divisor zero, so outer becomes 0 instead and the loops
    // do nothing.
    const std::int64_t outer = channels > 0 && inner > 0 ? t.count() / (channels * inner) : 0;
    float* out = t.f();
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t ch = 0; ch < channels; ++ch) {
            // A list of one value applies to every channel; otherwise the channel number selects
            // the entry. Zero point and scale are picked separately because their lengths may
            // differ.
            const float z = static_cast<float>(c.zero[c.zero.size() == 1 ? 0 : static_cast<std::size_t>(ch)]);
            const float s = c.scale[c.scale.size() == 1 ? 0 : static_cast<std::size_t>(ch)];
            // With channels 3 and inner 4, block 1 and channel 2 start at (1 * 3 + 2) * 4 = 20.
            // One offset serves both input and output because a code takes exactly one byte.
            const std::int64_t base = (o * channels + ch) * inner;
            for (std::int64_t i = 0; i < inner; ++i) {
                const std::uint8_t byte = c.data[base + i];
                const float q = c.unsignedCodes ? static_cast<float>(byte) : static_cast<float>(static_cast<std::int8_t>(byte));
                out[base + i] = (q - z) * s;
            }
        }
    return t;
}

// Unpacks indices stored back to back with no padding between elements, then looks each one up in
// the table.
rt::Tensor expandPalette(const StoredConstant& c) {
    rt::Tensor t = rt::Tensor::empty(rt::DType::f32, c.shape);
    for (std::int64_t e = 0; e < t.count(); ++e) {
        std::uint32_t index = 0;
        for (unsigned b = 0; b < c.bits; ++b) {
            // Bits are numbered from the lowest bit of the first byte. With 6-bit indices, element
            // 1 covers bits 6 to 11: the top two bits of byte 0 become index bits 0 and 1, and the
            // low four bits of byte 1 become index bits 2 to 5.
            const std::int64_t bit = e * c.bits + b;
            index |= ((static_cast<std::uint32_t>(c.data[bit / 8]) >> (bit % 8)) & 1u) << b;
        }
        t.f()[e] = c.table[index];
    }
    return t;
}

rt::Tensor expand(const StoredConstant& c) {
    switch (c.kind) {
    case StoredConstant::Kind::blob: {
        // The owner goes along with the pointer, so that a tensor which only views the stored
        // bytes can keep them alive.
        StoredBlob blob;
        blob.type = c.element;
        blob.shape = c.shape;
        blob.data = c.data;
        blob.bytes = c.bytes;
        blob.owner = c.owner;
        return expandStored(blob);
    }
    case StoredConstant::Kind::affine: return expandAffine(c);
    case StoredConstant::Kind::palette: return expandPalette(c);
    }
    return {};
}

} // namespace

// Holds the state of a single compilation. Tables such as names_ and localCount_ are filled as it
// goes and not reset, so one builder serves one call of build. It keeps references to the function
// and the weights, which must outlive that call.
class ProgramBuilder {
public:
    ProgramBuilder(const mil::Function& fn, const WeightFile& weights, MLProductPrecision precision)
        : fn_(fn), weights_(weights), precision_(precision) {}

    std::shared_ptr<const Program> build() {
        auto program = std::make_shared<Program>();
        program_ = program.get();
        // Has to come first: constant expressions release their operands while statements are
        // being processed, and that is only correct when uses later in the function have already
        // been counted.
        countUses();
        for (const auto& param : fn_.inputs) {
            if (param.type.kind != mil::ValueType::Kind::tensor && param.type.kind != mil::ValueType::Kind::state)
                fail(fn_.line, "input '" + param.name + "' must be a tensor or a state");
            checkDeclaredSize(param.type, "input '" + param.name + "'", fn_.line);
            // Inputs and states are defined before any statement, so they take the lowest local
            // numbers. The port keeps the plain local number until finalize adds the constant
            // count to it.
            const Ref ref = define(param.name, false, fn_.line);
            Program::Port port{param.name, param.type, ref.index};
            (param.type.kind == mil::ValueType::Kind::state ? program_->states_ : program_->inputs_).push_back(port);
        }
        // Source order is essential, because a name can be looked up only after the statement that
        // defines it has been handled.
        for (const auto& st : fn_.statements) statement(st);
        for (const auto& name : fn_.outputs) {
            auto it = names_.find(name);
            if (it == names_.end()) fail(fn_.line, "output '" + name + "' is never defined");
            if (it->second.isConst) {
                // Outputs must come from a slot a run fills: copy the constant through identity.
                fail(fn_.line, "output '" + name + "' is a constant");
            }
            program_->outputs_.push_back({name, types_.at(name), it->second.index});
        }
        finalize();
        return program;
    }

private:
    // The index counts within its own group: a position in constants_ when isConst is set,
    // otherwise a local number starting at 0.
    struct Ref {
        bool isConst = false;
        int index = 0;
    };

    // Counts every mention of a name and separately marks names that a run will need, either as an
    // argument of an ordinary operation or as a function output. A name marked that way is never
    // freed by release.
    void countUses() {
        for (const auto& st : fn_.statements) {
            const bool runtime = !isConstexpr(st.op);
            for (const auto& [argName, arg] : st.arguments) countArgument(arg, runtime);
        }
        for (const auto& name : fn_.outputs) runtimeUse_.insert(name);
    }

    void countArgument(const mil::Argument& arg, bool runtime) {
        if (arg.kind == mil::Argument::Kind::variable) {
            ++uses_[arg.variable];
            if (runtime) runtimeUse_.insert(arg.variable);
        } else if (arg.kind == mil::Argument::Kind::tuple) {
            // Tuple members count as uses in their own right. Literals have no name, so there is
            // nothing to count for them.
            for (const auto& item : arg.tuple) countArgument(item, runtime);
        }
    }

    // A tensor whose declared shape is fixed is refused here, at load, when it could never
    // be made; flexible shapes are checked when a prediction allocates them.
    static void checkDeclaredSize(const mil::ValueType& type, const std::string& what, int line) {
        if (type.kind != mil::ValueType::Kind::tensor && type.kind != mil::ValueType::Kind::state) return;
        if (type.hasFlexibleDims()) return;
        // Size is judged as if each element took as much room as a float, whatever element type is
        // declared.
        if (auto problem = tensorSizeProblem(type.dims, sizeof(float))) fail(line, what + " " + *problem);
    }

    Ref define(const std::string& name, bool isConst, int line) {
        if (names_.count(name)) fail(line, "value '" + name + "' is defined twice");
        // The index of a constant is read before the empty entry is appended, so it equals the
        // position of that new entry. Callers fill the entry afterwards or register a stored
        // constant for it.
        Ref ref{isConst, isConst ? static_cast<int>(program_->constants_.size()) : localCount_++};
        if (isConst) program_->constants_.emplace_back();
        names_[name] = ref;
        return ref;
    }

    const Ref& lookup(const std::string& name, int line) const {
        auto it = names_.find(name);
        if (it == names_.end()) fail(line, "value '" + name + "' is used before it is defined");
        return it->second;
    }

    // Routes constants to load-time handling and turns everything else into a step. Arguments are
    // resolved before the outputs are defined, so a statement cannot refer to its own result.
    void statement(const mil::Statement& st) {
        if (st.outputs.empty()) fail(st.line, "statement without outputs");
        if (st.op == "const") return constant(st);
        if (isConstexpr(st.op)) return constantExpression(st);
        const rt::OpInfo* info = rt::findOp(st.op);
        if (!info) fail(st.line, "unsupported operation '" + st.op + "'");
        // A negative output count in the operation table means the operation may produce any
        // number of values.
        if (info->outputs >= 0 && static_cast<int>(st.outputs.size()) != info->outputs)
            fail(st.line, st.op + " produces " + std::to_string(info->outputs) + " values, not " + std::to_string(st.outputs.size()));
        Program::Step step;
        step.op = info;
        step.opName = st.op;
        step.firstOutput = st.outputs[0].name;
        step.line = st.line;
        checkArgumentNames(st, *info);
        for (const auto& [argName, arg] : st.arguments) step.arguments.emplace_back(argName, compileArgument(arg, st.line, 0));
        // Must run after the arguments are bound, because it reads them, and before the step is
        // appended, because it uses the current length of steps_ as the index of this step.
        if (info->prepare) prepare(step, *info);
        for (const auto& out : st.outputs) {
            checkDeclaredSize(out.type, st.op + " result '" + out.name + "'", st.line);
            const Ref ref = define(out.name, false, st.line);
            types_[out.name] = out.type;
            // Output slots hold plain local numbers, unlike arguments, where a local is stored as
            // a negative tag. The two are therefore converted differently in finalize.
            step.outputSlots.push_back(ref.index);
            step.outputTypes.push_back(out.type);
        }
        program_->steps_.push_back(std::move(step));
    }

    // The view of a step that an operation's prepare function receives. It answers questions about
    // constant arguments only; for a computed argument it can tell that it is present but gives no
    // content.
    class ConstantArguments : public rt::PrepareContext {
    public:
        ConstantArguments(const Program::Step& step, ProgramBuilder& builder) : step_(step), builder_(builder) {}
        bool has(std::string_view name) const override {
            for (const auto& [argName, arg] : step_.arguments)
                if (argName == name) return true;
            return false;
        }
        // Asking for a tensor here expands a stored constant and keeps the expanded form in its
        // slot. An operation that can use the compact form should call weightMatrix instead, which
        // leaves stored data as it is.
        const rt::Tensor* constant(std::string_view name) const override {
            const int slot = constantSlot(name);
            if (slot < 0) return nullptr;
            const rt::Tensor& t = builder_.tensorOf(slot);
            return t.valid() && t.dtype() != rt::DType::packed ? &t : nullptr;
        }
        std::optional<CompactMatrix> weightMatrix(std::string_view name, bool rowsAreOutputs, bool flattenTrailing) const override {
            const int slot = constantSlot(name);
            return slot < 0 ? std::nullopt : builder_.weightMatrix(slot, rowsAreOutputs, flattenTrailing);
        }
        MLProductPrecision precision() const override { return builder_.precision_; }

    private:
        // Gives -1 for an argument that is absent, a tuple, computed at run time or a string.
        // Otherwise the slot is returned if its tensor exists or can still be expanded from
        // stored_. Since bound locals are negative, the sign test is enough to tell them from
        // constants.
        int constantSlot(std::string_view name) const {
            for (const auto& [argName, arg] : step_.arguments) {
                if (argName != name || arg.isTuple || arg.slots.size() != 1 || arg.slots[0] < 0) continue;
                const int slot = arg.slots[0];
                const rt::Value& v = builder_.program_->constants_[static_cast<std::size_t>(slot)];
                if (v.kind == rt::Value::Kind::tensor && (v.tensor.valid() || builder_.stored_.count(slot))) return slot;
            }
            return -1;
        }
        const Program::Step& step_;
        ProgramBuilder& builder_;
    };

    // The interpreter tensor of a constant slot, expanding a stored constant on first use.
    const rt::Tensor& tensorOf(int slot) {
        rt::Value& v = program_->constants_[static_cast<std::size_t>(slot)];
        // The expansion is cached in the constant's slot, so it happens once. If the slot holds a
        // string or was released, the returned tensor is not valid, and callers must test for
        // that.
        if (!v.tensor.valid()) {
            auto it = stored_.find(slot);
            if (it != stored_.end()) v.tensor = expand(*it->second);
        }
        return v.tensor;
    }

    // Describes a constant as a two-dimensional weight matrix over its original bytes, without
    // expanding stored data. An empty result means that the constant has no such form, for
    // instance because it holds integers or has the wrong rank.
    std::optional<CompactMatrix> weightMatrix(int slot, bool rowsAreOutputs, bool flattenTrailing) {
        auto it = stored_.find(slot);
        const StoredConstant* c = it == stored_.end() ? nullptr : it->second.get();
        CompactMatrix w;
        std::vector<std::int64_t> shape;
        if (c) {
            shape = c->shape;
            w.data = c->data;
            w.bytes = c->bytes;
            w.owner = c->owner;
            w.mapping = c->mapping;
            switch (c->kind) {
            case StoredConstant::Kind::blob:
                if (c->element == mil::ScalarType::fp32) w.kind = CompactMatrix::Kind::f32;
                else if (c->element == mil::ScalarType::fp16) w.kind = CompactMatrix::Kind::f16;
                else if (c->element == mil::ScalarType::bf16) w.kind = CompactMatrix::Kind::bf16;
                else return std::nullopt;
                break;
            case StoredConstant::Kind::affine:
                w.kind = CompactMatrix::Kind::affine8;
                w.unsignedCodes = c->unsignedCodes;
                w.scale = c->scale;
                w.zero = c->zero;
                break;
            case StoredConstant::Kind::palette:
                w.kind = CompactMatrix::Kind::palette;
                w.table = c->table;
                w.bits = c->bits;
                break;
            }
        } else {
            const rt::Tensor& t = tensorOf(slot);
            if (!t.valid() || !t.isFloat()) return std::nullopt;
            shape = t.shape();
            w.kind = CompactMatrix::Kind::f32;
            // The pointer is taken from the holder's tensor and the holder becomes the owner, so
            // the matrix remains usable after finalize empties the constant's slot.
            auto holder = std::make_shared<rt::Tensor>(t);
            w.data = reinterpret_cast<const std::uint8_t*>(holder->f());
            w.bytes = static_cast<std::size_t>(t.count()) * sizeof(float);
            w.owner = std::move(holder);
        }
        // Joins all dimensions after the first, so {64, 3, 3, 3} becomes {64, 27}. This leaves the
        // byte order unchanged because the data is row-major.
        if (flattenTrailing && shape.size() > 2 && rowsAreOutputs) {
            // Scales that vary along a trailing axis have no single row or column to belong to
            // once those axes are merged, so such a constant is refused. One scale and one zero
            // point for the whole tensor remain fine.
            if (w.kind == CompactMatrix::Kind::affine8 && c->axis != 0 && !(c->scale.size() == 1 && c->zero.size() == 1))
                return std::nullopt;
            std::int64_t cols = 1;
            for (std::size_t k = 1; k < shape.size(); ++k) cols *= shape[k];
            shape = {shape[0], cols};
        }
        if (shape.size() != 2) return std::nullopt;
        const std::int64_t rows = shape[0], cols = shape[1];
        // Here n counts outputs and k the values combined into each. The strides locate an element
        // in the row-major data: for shape {3, 5} with rows as outputs, n is 3, k is 5, colStride
        // 5 and depthStride 1. With columns as outputs, n is 5, k is 3, colStride 1 and
        // depthStride 5.
        w.n = rowsAreOutputs ? rows : cols;
        w.k = rowsAreOutputs ? cols : rows;
        w.colStride = rowsAreOutputs ? cols : 1;
        w.depthStride = rowsAreOutputs ? 1 : cols;
        if (w.kind == CompactMatrix::Kind::affine8) {
            const std::int64_t axis = c->axis;
            const bool single = c->scale.size() == 1 && c->zero.size() == 1;
            if (single) {
                w.axis = CompactMatrix::Axis::none;
                w.scale.resize(1);
                w.zero.resize(1);
            } else {
                const bool alongRows = axis == 0;
                // Column means one scale per output, depth means one per combined value. Axis 0
                // with rows as outputs and axis 1 with columns as outputs both give column; the
                // two other pairings give depth.
                w.axis = alongRows == rowsAreOutputs ? CompactMatrix::Axis::column : CompactMatrix::Axis::depth;
                const std::size_t count = static_cast<std::size_t>(alongRows ? rows : cols);
                // When only one of the two lists is per channel, the single value of the other is
                // repeated, so that both end up with the same length. For shape {3, 5} quantised
                // along axis 0, that length is 3.
                if (w.scale.size() == 1) w.scale.assign(count, w.scale[0]);
                if (w.zero.size() == 1) w.zero.assign(count, w.zero[0]);
            }
        }
        return w;
    }

    // Lets an operation build its own form of its constant arguments at load. If it returns
    // nothing, the original argument is still needed; if it does, and the operation names the
    // argument this form replaces, the pair is noted so that finalize can drop the constant.
    void prepare(Program::Step& step, const rt::OpInfo& info) {
        step.prepared = info.prepare(ConstantArguments(step, *this));
        if (!step.prepared || !info.replacedArgument) return;
        for (const auto& [argName, arg] : step.arguments)
            if (argName == info.replacedArgument && !arg.isTuple && arg.slots.size() == 1 && arg.slots[0] >= 0)
                replaced_.insert({program_->steps_.size(), arg.slots[0]});
    }

    // Refuses repeated, unknown and missing argument names. Later searches by name stop at the
    // first match, so they depend on each name occurring once.
    void checkArgumentNames(const mil::Statement& st, const rt::OpInfo& info) {
        std::unordered_set<std::string> seen;
        for (const auto& [argName, arg] : st.arguments) {
            if (!seen.insert(argName).second) fail(st.line, st.op + " is given '" + argName + "' twice");
            bool known = false;
            for (const auto& n : info.required) known = known || n == argName;
            for (const auto& n : info.optional) known = known || n == argName;
            if (!known) fail(st.line, st.op + " has no argument '" + argName + "'");
        }
        for (const auto& n : info.required)
            if (!seen.count(n)) fail(st.line, st.op + " needs the argument '" + n + "'");
    }

    // Arguments bind to slots; literals become constants. Slot numbers are tagged here
    // (constants >= 0, locals < 0) and made final in `finalize`.
    rt::CompiledArgument compileArgument(const mil::Argument& arg, int line, int depth) {
        rt::CompiledArgument compiled;
        if (arg.kind == mil::Argument::Kind::tuple) {
            if (depth > 0) fail(line, "nested tuples are not supported");
            compiled.isTuple = true;
            // Nested tuples are refused, so each member yields exactly one slot and taking the
            // first loses nothing.
            for (const auto& item : arg.tuple) compiled.slots.push_back(compileArgument(item, line, depth + 1).slots.at(0));
            return compiled;
        }
        if (arg.kind == mil::Argument::Kind::literal) {
            // A literal gets a constant entry of its own without a name, so nothing else can refer
            // to it and release cannot reach it.
            const int index = static_cast<int>(program_->constants_.size());
            program_->constants_.push_back(literalValue(arg.literal, line));
            compiled.slots.push_back(index);
            return compiled;
        }
        const Ref& ref = lookup(arg.variable, line);
        // Local 0 is stored as -1 and local 2 as -3. The final number of a local depends on how
        // many constants there are in total, which is unknown until every statement has been
        // compiled.
        compiled.slots.push_back(ref.isConst ? ref.index : -1 - ref.index);
        return compiled;
    }

    void constant(const mil::Statement& st) {
        if (st.outputs.size() != 1 || !st.arguments.empty()) fail(st.line, "const takes no arguments and gives one value");
        auto it = st.attributes.find("val");
        if (it == st.attributes.end()) fail(st.line, "const without a 'val'");
        const mil::Literal& lit = it->second;
        if (lit.isBlob) {
            auto stored = std::make_shared<StoredConstant>();
            stored->kind = StoredConstant::Kind::blob;
            // Only a view of the record is taken here, so loading a large weight does not expand
            // it.
            stored->hold(weights_.view(lit));
            return storeDeferred(st.outputs[0], std::move(stored), st.line);
        }
        storeConstant(st.outputs[0], literalValue(lit, st.line), st.line);
    }

    // A stored constant, checked against its declaration now and expanded when something
    // needs it as a tensor.
    void storeDeferred(const mil::NamedValue& out, std::shared_ptr<const StoredConstant> stored, int line) {
        if (out.type.kind == mil::ValueType::Kind::other || out.type.element == mil::ScalarType::string)
            fail(line, "'" + out.name + "' expected a tensor");
        // Affine and palette constants stand for floats whatever integer type their codes have, so
        // their output must be declared with a float type. A plain blob is judged by its own
        // element type.
        const rt::DType dtype = stored->kind == StoredConstant::Kind::blob ? runtimeType(stored->element) : rt::DType::f32;
        if (auto why = shapeMismatch(out.type, dtype, stored->shape); !why.empty()) fail(line, "'" + out.name + "' " + why);
        // The slot in constants_ stays empty for now; the entry in stored_ is what marks it as a
        // constant that can be expanded.
        const Ref ref = define(out.name, true, line);
        types_[out.name] = out.type;
        stored_[ref.index] = std::move(stored);
    }

    void storeConstant(const mil::NamedValue& out, rt::Value value, int line) {
        // The value has already been widened by literalValue, so a constant declared as a narrow
        // integer is compared as a 32-bit one.
        if (auto why = mismatch(out.type, value); !why.empty()) fail(line, "'" + out.name + "' " + why);
        const Ref ref = define(out.name, true, line);
        types_[out.name] = out.type;
        program_->constants_[static_cast<std::size_t>(ref.index)] = std::move(value);
    }

    // Evaluates one argument of a constant expression at load time. Names read this way are added
    // to consumed, so that the caller can release them once it is finished; literals have no name
    // and are not added.
    rt::Tensor constTensor(const mil::Statement& st, const char* name, std::vector<std::string>& consumed) {
        for (const auto& [argName, arg] : st.arguments) {
            if (argName != name) continue;
            if (arg.kind == mil::Argument::Kind::literal) {
                const rt::Value v = literalValue(arg.literal, st.line);
                if (v.kind != rt::Value::Kind::tensor) fail(st.line, std::string("'") + name + "' must be a tensor");
                return v.tensor;
            }
            if (arg.kind != mil::Argument::Kind::variable) fail(st.line, std::string("'") + name + "' must be a constant");
            const Ref& ref = lookup(arg.variable, st.line);
            if (!ref.isConst) fail(st.line, st.op + " needs constant arguments; '" + arg.variable + "' is computed");
            // This refers to the same entry that tensorOf fills on the next line, so a stored
            // constant is already expanded when the tensor is returned below.
            const auto& v = program_->constants_[static_cast<std::size_t>(ref.index)];
            if (v.kind != rt::Value::Kind::tensor || !tensorOf(ref.index).valid())
                fail(st.line, std::string("'") + name + "' must be a tensor");
            consumed.push_back(arg.variable);
            return v.tensor;
        }
        fail(st.line, st.op + " needs the argument '" + name + "'");
    }

    // The bytes of an 8-bit integer constant without expanding it: the weight file's own
    // bytes for a record, else a checked copy of the values.
    ConstantBytes constBytes(const mil::Statement& st, const char* name, std::vector<std::string>& consumed) {
        ConstantBytes result;
        for (const auto& [argName, arg] : st.arguments) {
            if (argName != name || arg.kind != mil::Argument::Kind::variable) continue;
            const Ref& ref = lookup(arg.variable, st.line);
            auto it = ref.isConst ? stored_.find(ref.index) : stored_.end();
            // Leaving the loop here is not an error: it falls through to the general path below,
            // which reads the values as integers and copies them.
            if (it == stored_.end() || it->second->kind != StoredConstant::Kind::blob) break;
            const StoredConstant& c = *it->second;
            if (c.element != mil::ScalarType::int8 && c.element != mil::ScalarType::uint8) break;
            result.blob = {c.element, c.shape, c.data, c.bytes, c.owner, c.mapping};
            result.isUnsigned = c.element == mil::ScalarType::uint8;
            consumed.push_back(arg.variable);
            return result;
        }
        // The interpreter holds every integer type as i32, so signedness has to come from the
        // declaration of the literal or the named value.
        mil::ScalarType declared = mil::ScalarType::int32;
        for (const auto& [argName, arg] : st.arguments) {
            if (argName != name) continue;
            if (arg.kind == mil::Argument::Kind::literal) declared = arg.literal.type.element;
            else if (arg.kind == mil::Argument::Kind::variable && types_.count(arg.variable))
                declared = types_.at(arg.variable).element;
        }
        const rt::Tensor t = constTensor(st, name, consumed);
        if (!t.isIntLike()) fail(st.line, st.op + ": '" + name + "' must hold integers");
        // Anything not declared int8 is read as unsigned. A value of 200 is thus accepted from an
        // int32 constant but refused from an int8 one, and -1 the other way round.
        result.isUnsigned = declared != mil::ScalarType::int8;
        const std::int32_t lowest = result.isUnsigned ? 0 : -128, highest = result.isUnsigned ? 255 : 127;
        auto copy = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(t.count()));
        for (std::int64_t k = 0; k < t.count(); ++k) {
            const std::int32_t v = t.i()[k];
            if (v < lowest || v > highest) fail(st.line, st.op + ": '" + name + "' holds a value outside 8 bits");
            (*copy)[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v);
        }
        // The copied vector serves as both data and owner, so it lives as long as any constant
        // built on it. There is no mapping, since these bytes do not come from the weight file.
        result.blob = {declared, t.shape(), copy->data(), copy->size(), copy, nullptr};
        return result;
    }

    // Evaluates a constexpr_ operation at load time into a compact stored constant rather than a
    // dense tensor. Operands are read and checked first, the result is stored next, and only then
    // are the operands released.
    void constantExpression(const mil::Statement& st) {
        if (st.outputs.size() != 1) fail(st.line, st.op + " gives one value");
        const auto& out = st.outputs[0];
        std::vector<std::string> consumed;
        // Catches unknown argument names only. A missing one is reported when constTensor looks
        // for it.
        auto allowOnly = [&](std::initializer_list<const char*> names) {
            for (const auto& [argName, arg] : st.arguments) {
                bool ok = false;
                for (const char* n : names) ok = ok || argName == n;
                if (!ok) fail(st.line, st.op + " has no argument '" + argName + "'");
            }
        };
        auto stored = std::make_shared<StoredConstant>();
        if (st.op == "constexpr_affine_dequantize") {
            allowOnly({"quantized_data", "zero_point", "scale", "axis"});
            const ConstantBytes q = constBytes(st, "quantized_data", consumed);
            const rt::Tensor zp = constTensor(st, "zero_point", consumed);
            const rt::Tensor scale = constTensor(st, "scale", consumed);
            const rt::Tensor axisT = constTensor(st, "axis", consumed);
            if (!scale.isFloat() || !zp.isIntLike() || axisT.count() != 1)
                fail(st.line, "constexpr_affine_dequantize: bad argument types");
            const auto rank = static_cast<std::int64_t>(q.blob.shape.size());
            std::int64_t axis = static_cast<std::int64_t>(axisT.number(0));
            // A negative axis counts from the end, so -1 with rank 4 becomes 3. Data of rank 0 is
            // always refused, as no axis satisfies both conditions.
            if (axis < -rank || axis >= rank) fail(st.line, "constexpr_affine_dequantize: axis outside the data's rank");
            if (axis < 0) axis += rank;
            const std::int64_t channels = q.blob.shape[static_cast<std::size_t>(axis)];
            auto perChannel = [&](const rt::Tensor& t, const char* what) {
                if (t.count() != 1 && (t.rank() != 1 || t.count() != channels))
                    fail(st.line,
                         std::string("constexpr_affine_dequantize: ") + what + " must be a scalar or hold one value per channel");
            };
            perChannel(zp, "zero_point");
            perChannel(scale, "scale");
            // Each code takes one byte, so shape {2, 3} needs exactly 6. The loops in expandAffine
            // rely on this and do not check bounds themselves.
            if (static_cast<std::int64_t>(q.blob.bytes) != rt::elementCount(q.blob.shape))
                fail(st.line, "constexpr_affine_dequantize: data does not fit its shape");
            stored->kind = StoredConstant::Kind::affine;
            stored->hold(q.blob);
            stored->unsignedCodes = q.isUnsigned;
            stored->axis = axis;
            // Scales and zero points are copied into the stored constant because the tensors they
            // come from may be released at the end of this function.
            for (std::int64_t k = 0; k < scale.count(); ++k) stored->scale.push_back(scale.f()[k]);
            for (std::int64_t k = 0; k < zp.count(); ++k) stored->zero.push_back(zp.i()[k]);
        } else if (st.op == "constexpr_lut_to_dense") {
            allowOnly({"lut", "indices", "shape"});
            const rt::Tensor lut = constTensor(st, "lut", consumed);
            const ConstantBytes indices = constBytes(st, "indices", consumed);
            const rt::Tensor shapeT = constTensor(st, "shape", consumed);
            if (!lut.isFloat() || lut.rank() != 1 || !shapeT.isIntLike() || shapeT.rank() != 1)
                fail(st.line, "constexpr_lut_to_dense: bad argument types");
            unsigned bits = 0;
            // Finds the index width from the table length: 16 entries give 4 bits. Any other
            // length leaves bits at 0 and is refused.
            for (unsigned b : {1u, 2u, 4u, 6u, 8u})
                if (lut.count() == (std::int64_t{1} << b)) bits = b;
            if (!bits) fail(st.line, "constexpr_lut_to_dense: the table must hold 2, 4, 16, 64 or 256 entries");
            std::vector<std::int64_t> shape;
            for (std::int64_t k = 0; k < shapeT.count(); ++k) {
                if (shapeT.i()[k] < 0) fail(st.line, "constexpr_lut_to_dense: negative shape");
                shape.push_back(shapeT.i()[k]);
            }
            const std::int64_t n = rt::elementCount(shape);
            // Indices are packed without gaps and only the end is rounded up to a whole byte. For
            // 15 elements of 6 bits that is 90 bits, and (90 + 7) / 8 gives 12 bytes.
            if (static_cast<std::int64_t>(indices.blob.bytes) != (n * bits + 7) / 8)
                fail(st.line, "constexpr_lut_to_dense: indices do not fit the shape");
            stored->kind = StoredConstant::Kind::palette;
            stored->hold(indices.blob);
            // Must follow hold, which sets the shape of the packed index bytes. Here it is
            // replaced by the shape of the dense tensor.
            stored->shape = std::move(shape);
            stored->table.assign(lut.f(), lut.f() + lut.count());
            stored->bits = bits;
        } else {
            fail(st.line, "unsupported operation '" + st.op + "'");
        }
        storeDeferred(out, std::move(stored), st.line);
        // The new constant shares ownership of the bytes it uses, so releasing the operands does
        // not take them away. A name used for two arguments appears twice here, matching the two
        // uses counted for it.
        for (const auto& name : consumed) release(name);
    }

    // Frees a constant once its last use was a constant expression (quantised data that
    // only fed its dequantisation), which keeps the load of large models lean.
    void release(const std::string& name) {
        if (--uses_[name] > 0 || runtimeUse_.count(name)) return;
        const Ref& ref = names_.at(name);
        if (!ref.isConst) return;
        // The entry is emptied but not removed, since removing it would shift the slot numbers
        // already bound in steps.
        program_->constants_[static_cast<std::size_t>(ref.index)] = rt::Value{};
        stored_.erase(ref.index);
    }

    // Turns the provisional slot tags into final numbers, drops or expands the remaining
    // constants, and works out after which step each local can be freed. It may run only once all
    // statements are compiled, because the constant count must no longer change.
    void finalize() {
        const int constants = static_cast<int>(program_->constants_.size());
        program_->localCount_ = localCount_;
        // Places locals after the constants. With 10 constants, tag -1 becomes slot 10 and tag -3
        // becomes slot 12, while constant slots keep their numbers.
        auto fix = [constants](int slot) { return slot >= 0 ? slot : constants + (-1 - slot); };
        // Indexed by plain local number; -1 means that no step reads or produces the local.
        std::vector<int> lastUse(static_cast<std::size_t>(localCount_), -1);
        for (std::size_t s = 0; s < program_->steps_.size(); ++s) {
            auto& step = program_->steps_[s];
            for (auto& [name, arg] : step.arguments)
                for (auto& slot : arg.slots) {
                    if (slot < 0) lastUse[static_cast<std::size_t>(-1 - slot)] = static_cast<int>(s);
                    slot = fix(slot);
                }
            for (auto& slot : step.outputSlots) {
                // A result counts as used by the step that makes it, so one that nobody reads is
                // freed right after that step.
                if (lastUse[static_cast<std::size_t>(slot)] < static_cast<int>(s))
                    lastUse[static_cast<std::size_t>(slot)] = static_cast<int>(s);
                slot += constants;
            }
        }
        for (auto& port : program_->inputs_) port.slot += constants;
        for (auto& port : program_->states_) port.slot += constants;
        std::unordered_set<int> kept;
        for (auto& port : program_->outputs_) {
            // Recorded before the offset is added, because the loop that builds the release lists
            // works with plain local numbers. Function outputs must survive until the end of the
            // run.
            kept.insert(port.slot);
            port.slot += constants;
        }
        // Constants that only prepared forms stand in for are not needed any more.
        std::vector<int> uses(static_cast<std::size_t>(constants), 0);
        // Counts the places where the original constant is still read. A constant shared by two
        // steps is kept if only one of them has a prepared replacement for it.
        for (std::size_t st = 0; st < program_->steps_.size(); ++st)
            for (const auto& [name, arg] : program_->steps_[st].arguments)
                for (int slot : arg.slots)
                    if (slot < constants && !replaced_.count({st, slot})) ++uses[static_cast<std::size_t>(slot)];
        for (const auto& [st, slot] : replaced_)
            if (uses[static_cast<std::size_t>(slot)] == 0) program_->constants_[static_cast<std::size_t>(slot)] = rt::Value{};
        // Stored constants an operation reads as a tensor are expanded now (views for fp32
        // and int32 records); the rest are never expanded.
        for (const auto& [slot, stored] : stored_)
            if (uses[static_cast<std::size_t>(slot)] > 0) tensorOf(slot);
        // From here on no constant can be expanded. Prepared matrices are unaffected, since they
        // hold their own reference to the bytes.
        stored_.clear();
        // Each local joins the release list of the last step that touches it. An input that no
        // step uses has no such step and simply lives until the run ends.
        for (int local = 0; local < localCount_; ++local)
            if (!kept.count(local) && lastUse[static_cast<std::size_t>(local)] >= 0)
                program_->steps_[static_cast<std::size_t>(lastUse[static_cast<std::size_t>(local)])].release.push_back(constants +
                                                                                                                       local);
    }

    const mil::Function& fn_;
    const WeightFile& weights_;
    MLProductPrecision precision_;
    Program* program_ = nullptr;
    std::unordered_map<int, std::shared_ptr<const StoredConstant>> stored_; // constants not yet expanded, by slot
    int localCount_ = 0;
    std::unordered_map<std::string, Ref> names_;
    // Declared types of constants and step results, by name.
    std::unordered_map<std::string, mil::ValueType> types_;
    // Mentions of each name still to come, counted over the whole function first and lowered by
    // release.
    std::unordered_map<std::string, int> uses_;
    std::unordered_set<std::string> runtimeUse_;
    std::set<std::pair<std::size_t, int>> replaced_; // (step index, constant slot)
};

std::shared_ptr<const Program> Program::build(const mil::Function& function, const WeightFile& weights, MLProductPrecision precision) {
    return ProgramBuilder(function, weights, precision).build();
}

namespace {
// Gives the first port with that name, or null. The pointer refers into the program's own list and
// is valid only while the program exists.
const Program::Port* findPort(const std::vector<Program::Port>& ports, const std::string& name) {
    for (const auto& p : ports)
        if (p.name == name) return &p;
    return nullptr;
}
} // namespace

const Program::Port* Program::input(const std::string& name) const { return findPort(inputs_, name); }
const Program::Port* Program::state(const std::string& name) const { return findPort(states_, name); }
const Program::Port* Program::output(const std::string& name) const { return findPort(outputs_, name); }

// Does not modify the program: intermediate values live in vectors local to the call, and
// persistent state is reached only through the states argument.
std::map<std::string, rt::Tensor> Program::run(const std::map<std::string, rt::Tensor>& inputs, rt::StateAccess* states,
                                               const std::function<bool()>& cancelled) const {
    const std::size_t constants = constants_.size();
    std::vector<rt::Value> locals(static_cast<std::size_t>(localCount_));
    // Maps a slot number directly to its value, whether constant or local. With 10 constants, slot
    // 12 is locals[2]. The pointers stay valid because neither list changes size during the run.
    std::vector<const rt::Value*> table(constants + locals.size());
    for (std::size_t k = 0; k < constants; ++k) table[k] = &constants_[k];
    for (std::size_t k = 0; k < locals.size(); ++k) table[constants + k] = &locals[k];
    // Accepts only slots at or above the constant count; a smaller one would wrap around in the
    // unsigned subtraction.
    auto local = [&](int slot) -> rt::Value& { return locals[static_cast<std::size_t>(slot) - constants]; };

    for (const auto& port : inputs_) {
        auto it = inputs.find(port.name);
        // Only the inputs the model declares are looked up, so extra entries in the map are
        // ignored without an error.
        if (it == inputs.end()) throw MLModelError(MLModelError::Code::featureType, "input '" + port.name + "' is missing");
        rt::Value& v = local(port.slot);
        v.tensor = it->second;
        if (auto why = mismatch(port.type, v); !why.empty())
            throw MLModelError(MLModelError::Code::featureType, "input '" + port.name + "' " + why);
    }
    // A state's slot carries just its name. The content is obtained through the session when an
    // operation asks for it.
    for (const auto& port : states_) {
        rt::Value& v = local(port.slot);
        v.kind = rt::Value::Kind::state;
        v.text = port.name;
    }
    std::optional<rt::StateSession> session;
    if (states) session.emplace(states);
    rt::StateSession* stateSession = session ? &*session : nullptr;
    std::vector<rt::Value> outs;
    for (const auto& step : steps_) {
        // Checked between steps only, so an operation that has already started runs to its end
        // before cancellation takes effect.
        if (cancelled && cancelled()) throw MLModelError(MLModelError::Code::cancelled, "the prediction was cancelled");
        // Outputs are collected apart from the locals and start empty for each step, so nothing is
        // left over from the previous one and a result becomes visible to later steps only after
        // it has been checked.
        outs.assign(step.outputSlots.size(), rt::Value{});
        rt::OpContext ctx(step.opName, step.firstOutput, step.line, step.arguments, step.outputTypes, outs, table, stateSession,
                          step.prepared.get(), &step.release);
        try {
            step.op->run(ctx);
        } catch (const TensorTooLarge& error) {
            ctx.fail(error.what()); // names the operation that asked for it
        }
        for (std::size_t i = 0; i < outs.size(); ++i) {
            // Flexible dimensions get their real size only now, so this is where a result of the
            // wrong rank, type or fixed size is caught, before any later step can read it.
            if (auto why = mismatch(step.outputTypes[i], outs[i]); !why.empty()) ctx.fail("result " + std::to_string(i) + " " + why);
            local(step.outputSlots[i]) = std::move(outs[i]);
        }
        // Follows the storing of results, because the list may include a result of this very step
        // that nobody reads. Emptying slots here keeps the memory in use down to values that are
        // still needed.
        for (int slot : step.release) local(slot) = rt::Value{};
    }
    std::map<std::string, rt::Tensor> result;
    for (const auto& port : outputs_) {
        // The session is passed because an output slot may refer to state content rather than hold
        // a tensor itself, so the session must still exist at this point.
        const rt::Tensor* t = rt::tensorOf(local(port.slot), stateSession);
        if (!t) throw MLModelError(MLModelError::Code::predictionFailed, "output '" + port.name + "' is not a tensor");
        result[port.name] = *t;
    }
    return result;
}

} // namespace tolvek::ml
