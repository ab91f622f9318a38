#include "platform/ml/Program.h"

#include "platform/ml/MLModelError.h"
#include "platform/ml/TensorLimit.h"

#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tolvek::ml {

namespace {

[[noreturn]] void fail(int line, const std::string& message) {
    throw MLModelError(MLModelError::Code::io, "model.mil line " + std::to_string(line) + ": " + message);
}

rt::DType runtimeType(mil::ScalarType type) {
    if (mil::isFloatType(type)) return rt::DType::f32;
    if (type == mil::ScalarType::bool_) return rt::DType::boolean;
    return rt::DType::i32;
}

// Why a value does not match its declared type, or an empty text when it does.
std::string mismatch(const mil::ValueType& type, const rt::Value& value) {
    if (type.kind == mil::ValueType::Kind::other) return {};
    if (type.element == mil::ScalarType::string) return value.kind == rt::Value::Kind::string ? "" : "expected a string";
    if (value.kind != rt::Value::Kind::tensor || !value.tensor.valid()) return "expected a tensor";
    const rt::Tensor& t = value.tensor;
    const rt::DType want = runtimeType(type.element);
    const bool compatible = want == t.dtype() || (want != rt::DType::f32 && t.isIntLike());
    if (!compatible) return std::string("holds ") + rt::dtypeName(t.dtype()) + " values but is declared " + mil::scalarTypeName(type.element);
    const std::size_t rank = type.kind == mil::ValueType::Kind::scalar ? 0 : type.dims.size();
    if (t.rank() != rank && !(rank == 0 && t.count() == 1))
        return "has shape " + shapeText(t.shape()) + " but is declared with rank " + std::to_string(rank);
    if (t.rank() == rank)
        for (std::size_t k = 0; k < rank; ++k)
            if (type.dims[k] >= 0 && type.dims[k] != t.shape()[k])
                return "has shape " + shapeText(t.shape()) + " but is declared " + shapeText(type.dims);
    return {};
}

bool isConstexpr(const std::string& op) { return op == "const" || op.rfind("constexpr_", 0) == 0; }

rt::Value literalValue(const mil::Literal& lit, int line) {
    rt::Value v;
    if (lit.type.kind == mil::ValueType::Kind::other) fail(line, "structured literals cannot be used as values");
    if (lit.type.element == mil::ScalarType::string) {
        if (lit.type.kind != mil::ValueType::Kind::scalar || lit.strings.size() != 1) fail(line, "string tensors are not supported");
        v.kind = rt::Value::Kind::string;
        v.text = lit.strings[0];
        return v;
    }
    const auto shape = lit.type.kind == mil::ValueType::Kind::scalar ? std::vector<std::int64_t>{} : lit.type.dims;
    const rt::DType dtype = runtimeType(lit.type.element);
    v.tensor = rt::Tensor::empty(dtype, shape);
    if (static_cast<std::int64_t>(lit.numbers.size()) != v.tensor.count()) fail(line, "literal size does not match its shape");
    for (std::size_t k = 0; k < lit.numbers.size(); ++k) {
        const double n = lit.numbers[k];
        if (dtype == rt::DType::f32) {
            v.tensor.f()[k] = static_cast<float>(n);
        } else {
            if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
                fail(line, "integer literal outside the 32-bit range");
            v.tensor.i()[k] = static_cast<std::int32_t>(n);
        }
    }
    return v;
}

} // namespace

class ProgramBuilder {
public:
    ProgramBuilder(const mil::Function& fn, const WeightFile& weights) : fn_(fn), weights_(weights) {}

    std::shared_ptr<const Program> build() {
        auto program = std::make_shared<Program>();
        program_ = program.get();
        countUses();
        for (const auto& param : fn_.inputs) {
            if (param.type.kind != mil::ValueType::Kind::tensor && param.type.kind != mil::ValueType::Kind::state)
                fail(fn_.line, "input '" + param.name + "' must be a tensor or a state");
            checkDeclaredSize(param.type, "input '" + param.name + "'", fn_.line);
            const Ref ref = define(param.name, false, fn_.line);
            Program::Port port{param.name, param.type, ref.index};
            (param.type.kind == mil::ValueType::Kind::state ? program_->states_ : program_->inputs_).push_back(port);
        }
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
    struct Ref {
        bool isConst = false;
        int index = 0;
    };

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
            for (const auto& item : arg.tuple) countArgument(item, runtime);
        }
    }

    // A tensor whose declared shape is fixed is refused here, at load, when it could never
    // be made; flexible shapes are checked when a prediction allocates them.
    static void checkDeclaredSize(const mil::ValueType& type, const std::string& what, int line) {
        if (type.kind != mil::ValueType::Kind::tensor && type.kind != mil::ValueType::Kind::state) return;
        if (type.hasFlexibleDims()) return;
        if (auto problem = tensorSizeProblem(type.dims, sizeof(float))) fail(line, what + " " + *problem);
    }

    Ref define(const std::string& name, bool isConst, int line) {
        if (names_.count(name)) fail(line, "value '" + name + "' is defined twice");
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

    void statement(const mil::Statement& st) {
        if (st.outputs.empty()) fail(st.line, "statement without outputs");
        if (st.op == "const") return constant(st);
        if (isConstexpr(st.op)) return constantExpression(st);
        const rt::OpInfo* info = rt::findOp(st.op);
        if (!info) fail(st.line, "unsupported operation '" + st.op + "'");
        if (info->outputs >= 0 && static_cast<int>(st.outputs.size()) != info->outputs)
            fail(st.line, st.op + " produces " + std::to_string(info->outputs) + " values, not " + std::to_string(st.outputs.size()));
        Program::Step step;
        step.op = info;
        step.opName = st.op;
        step.firstOutput = st.outputs[0].name;
        step.line = st.line;
        checkArgumentNames(st, *info);
        for (const auto& [argName, arg] : st.arguments) step.arguments.emplace_back(argName, compileArgument(arg, st.line, 0));
        if (info->prepare) prepare(step, *info);
        for (const auto& out : st.outputs) {
            checkDeclaredSize(out.type, st.op + " result '" + out.name + "'", st.line);
            const Ref ref = define(out.name, false, st.line);
            types_[out.name] = out.type;
            step.outputSlots.push_back(ref.index);
            step.outputTypes.push_back(out.type);
        }
        program_->steps_.push_back(std::move(step));
    }

    class ConstantArguments : public rt::PrepareContext {
    public:
        ConstantArguments(const Program::Step& step, const std::vector<rt::Value>& constants) : step_(step), constants_(constants) {}
        const rt::Tensor* constant(std::string_view name) const override {
            for (const auto& [argName, arg] : step_.arguments) {
                if (argName != name || arg.isTuple || arg.slots.size() != 1 || arg.slots[0] < 0) continue;
                const rt::Value& v = constants_[static_cast<std::size_t>(arg.slots[0])];
                if (v.kind == rt::Value::Kind::tensor && v.tensor.valid() && v.tensor.dtype() != rt::DType::packed) return &v.tensor;
            }
            return nullptr;
        }

    private:
        const Program::Step& step_;
        const std::vector<rt::Value>& constants_;
    };

    void prepare(Program::Step& step, const rt::OpInfo& info) {
        step.prepared = info.prepare(ConstantArguments(step, program_->constants_));
        if (!step.prepared || !info.replacedArgument) return;
        for (const auto& [argName, arg] : step.arguments)
            if (argName == info.replacedArgument && !arg.isTuple && arg.slots.size() == 1 && arg.slots[0] >= 0)
                replaced_.insert({program_->steps_.size(), arg.slots[0]});
    }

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
            for (const auto& item : arg.tuple) compiled.slots.push_back(compileArgument(item, line, depth + 1).slots.at(0));
            return compiled;
        }
        if (arg.kind == mil::Argument::Kind::literal) {
            const int index = static_cast<int>(program_->constants_.size());
            program_->constants_.push_back(literalValue(arg.literal, line));
            compiled.slots.push_back(index);
            return compiled;
        }
        const Ref& ref = lookup(arg.variable, line);
        compiled.slots.push_back(ref.isConst ? ref.index : -1 - ref.index);
        return compiled;
    }

    void constant(const mil::Statement& st) {
        if (st.outputs.size() != 1 || !st.arguments.empty()) fail(st.line, "const takes no arguments and gives one value");
        auto it = st.attributes.find("val");
        if (it == st.attributes.end()) fail(st.line, "const without a 'val'");
        const mil::Literal& lit = it->second;
        rt::Value value;
        if (lit.isBlob) value.tensor = weights_.load(lit);
        else value = literalValue(lit, st.line);
        storeConstant(st.outputs[0], std::move(value), st.line);
    }

    void storeConstant(const mil::NamedValue& out, rt::Value value, int line) {
        if (auto why = mismatch(out.type, value); !why.empty()) fail(line, "'" + out.name + "' " + why);
        const Ref ref = define(out.name, true, line);
        types_[out.name] = out.type;
        program_->constants_[static_cast<std::size_t>(ref.index)] = std::move(value);
    }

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
            const auto& v = program_->constants_[static_cast<std::size_t>(ref.index)];
            if (v.kind != rt::Value::Kind::tensor || !v.tensor.valid()) fail(st.line, std::string("'") + name + "' must be a tensor");
            consumed.push_back(arg.variable);
            return v.tensor;
        }
        fail(st.line, st.op + " needs the argument '" + name + "'");
    }

    void constantExpression(const mil::Statement& st) {
        if (st.outputs.size() != 1) fail(st.line, st.op + " gives one value");
        const auto& out = st.outputs[0];
        std::vector<std::string> consumed;
        rt::Value value;
        auto allowOnly = [&](std::initializer_list<const char*> names) {
            for (const auto& [argName, arg] : st.arguments) {
                bool ok = false;
                for (const char* n : names) ok = ok || argName == n;
                if (!ok) fail(st.line, st.op + " has no argument '" + argName + "'");
            }
        };
        if (st.op == "constexpr_affine_dequantize") {
            allowOnly({"quantized_data", "zero_point", "scale", "axis"});
            const rt::Tensor q = constTensor(st, "quantized_data", consumed);
            const rt::Tensor zp = constTensor(st, "zero_point", consumed);
            const rt::Tensor scale = constTensor(st, "scale", consumed);
            const rt::Tensor axisT = constTensor(st, "axis", consumed);
            if (!q.isIntLike() || !scale.isFloat() || axisT.count() != 1) fail(st.line, "constexpr_affine_dequantize: bad argument types");
            const auto rank = static_cast<std::int64_t>(q.rank());
            std::int64_t axis = static_cast<std::int64_t>(axisT.number(0));
            if (axis < -rank || axis >= rank) fail(st.line, "constexpr_affine_dequantize: axis outside the data's rank");
            if (axis < 0) axis += rank;
            const std::int64_t channels = q.dim(axis);
            auto perChannel = [&](const rt::Tensor& t, const char* what) {
                if (t.count() != 1 && (t.rank() != 1 || t.count() != channels))
                    fail(st.line, std::string("constexpr_affine_dequantize: ") + what + " must be a scalar or hold one value per channel");
            };
            perChannel(zp, "zero_point");
            perChannel(scale, "scale");
            std::int64_t inner = 1;
            for (std::int64_t k = axis + 1; k < rank; ++k) inner *= q.dim(k);
            value.tensor = rt::Tensor::empty(rt::DType::f32, q.shape());
            const std::int64_t outer = channels > 0 && inner > 0 ? q.count() / (channels * inner) : 0;
            const std::int32_t* in = q.i();
            float* out = value.tensor.f();
            for (std::int64_t o = 0; o < outer; ++o)
                for (std::int64_t c = 0; c < channels; ++c) {
                    const float z = static_cast<float>(zp.number(zp.count() == 1 ? 0 : c));
                    const float s = static_cast<float>(scale.number(scale.count() == 1 ? 0 : c));
                    const std::int64_t base = (o * channels + c) * inner;
                    for (std::int64_t i = 0; i < inner; ++i) out[base + i] = (static_cast<float>(in[base + i]) - z) * s;
                }
        } else if (st.op == "constexpr_lut_to_dense") {
            allowOnly({"lut", "indices", "shape"});
            const rt::Tensor lut = constTensor(st, "lut", consumed);
            const rt::Tensor indices = constTensor(st, "indices", consumed);
            const rt::Tensor shapeT = constTensor(st, "shape", consumed);
            if (!lut.isFloat() || lut.rank() != 1 || !indices.isIntLike() || !shapeT.isIntLike() || shapeT.rank() != 1)
                fail(st.line, "constexpr_lut_to_dense: bad argument types");
            unsigned bits = 0;
            for (unsigned b : {1u, 2u, 4u, 6u, 8u})
                if (lut.count() == (std::int64_t{1} << b)) bits = b;
            if (!bits) fail(st.line, "constexpr_lut_to_dense: the table must hold 2, 4, 16, 64 or 256 entries");
            std::vector<std::int64_t> shape;
            for (std::int64_t k = 0; k < shapeT.count(); ++k) {
                if (shapeT.i()[k] < 0) fail(st.line, "constexpr_lut_to_dense: negative shape");
                shape.push_back(shapeT.i()[k]);
            }
            const std::int64_t n = rt::elementCount(shape);
            if (indices.count() != (n * bits + 7) / 8) fail(st.line, "constexpr_lut_to_dense: indices do not fit the shape");
            value.tensor = rt::Tensor::empty(rt::DType::f32, shape);
            for (std::int64_t e = 0; e < n; ++e) {
                std::uint32_t index = 0;
                for (unsigned b = 0; b < bits; ++b) {
                    const std::int64_t bit = e * bits + b;
                    const auto byte = static_cast<std::uint32_t>(indices.i()[bit / 8]) & 0xffu;
                    index |= ((byte >> (bit % 8)) & 1u) << b;
                }
                value.tensor.f()[e] = lut.f()[index];
            }
        } else {
            fail(st.line, "unsupported operation '" + st.op + "'");
        }
        storeConstant(out, std::move(value), st.line);
        for (const auto& name : consumed) release(name);
    }

    // Frees a constant once its last use was a constant expression (quantised data that
    // only fed its dequantisation), which keeps the load of large models lean.
    void release(const std::string& name) {
        if (--uses_[name] > 0 || runtimeUse_.count(name)) return;
        const Ref& ref = names_.at(name);
        if (ref.isConst) program_->constants_[static_cast<std::size_t>(ref.index)] = rt::Value{};
    }

    void finalize() {
        const int constants = static_cast<int>(program_->constants_.size());
        program_->localCount_ = localCount_;
        auto fix = [constants](int slot) { return slot >= 0 ? slot : constants + (-1 - slot); };
        std::vector<int> lastUse(static_cast<std::size_t>(localCount_), -1);
        for (std::size_t s = 0; s < program_->steps_.size(); ++s) {
            auto& step = program_->steps_[s];
            for (auto& [name, arg] : step.arguments)
                for (auto& slot : arg.slots) {
                    if (slot < 0) lastUse[static_cast<std::size_t>(-1 - slot)] = static_cast<int>(s);
                    slot = fix(slot);
                }
            for (auto& slot : step.outputSlots) {
                if (lastUse[static_cast<std::size_t>(slot)] < static_cast<int>(s)) lastUse[static_cast<std::size_t>(slot)] = static_cast<int>(s);
                slot += constants;
            }
        }
        for (auto& port : program_->inputs_) port.slot += constants;
        for (auto& port : program_->states_) port.slot += constants;
        std::unordered_set<int> kept;
        for (auto& port : program_->outputs_) {
            kept.insert(port.slot);
            port.slot += constants;
        }
        // Constants that only prepared forms stand in for are not needed any more.
        std::vector<int> uses(static_cast<std::size_t>(constants), 0);
        for (std::size_t st = 0; st < program_->steps_.size(); ++st)
            for (const auto& [name, arg] : program_->steps_[st].arguments)
                for (int slot : arg.slots)
                    if (slot < constants && !replaced_.count({st, slot})) ++uses[static_cast<std::size_t>(slot)];
        for (const auto& [st, slot] : replaced_)
            if (uses[static_cast<std::size_t>(slot)] == 0) program_->constants_[static_cast<std::size_t>(slot)] = rt::Value{};
        for (int local = 0; local < localCount_; ++local)
            if (!kept.count(local) && lastUse[static_cast<std::size_t>(local)] >= 0)
                program_->steps_[static_cast<std::size_t>(lastUse[static_cast<std::size_t>(local)])].release.push_back(constants + local);
    }

    const mil::Function& fn_;
    const WeightFile& weights_;
    Program* program_ = nullptr;
    int localCount_ = 0;
    std::unordered_map<std::string, Ref> names_;
    std::unordered_map<std::string, mil::ValueType> types_;
    std::unordered_map<std::string, int> uses_;
    std::unordered_set<std::string> runtimeUse_;
    std::set<std::pair<std::size_t, int>> replaced_; // (step index, constant slot)
};

std::shared_ptr<const Program> Program::build(const mil::Function& function, const WeightFile& weights) {
    return ProgramBuilder(function, weights).build();
}

namespace {
const Program::Port* findPort(const std::vector<Program::Port>& ports, const std::string& name) {
    for (const auto& p : ports)
        if (p.name == name) return &p;
    return nullptr;
}
} // namespace

const Program::Port* Program::input(const std::string& name) const { return findPort(inputs_, name); }
const Program::Port* Program::state(const std::string& name) const { return findPort(states_, name); }
const Program::Port* Program::output(const std::string& name) const { return findPort(outputs_, name); }

std::map<std::string, rt::Tensor> Program::run(const std::map<std::string, rt::Tensor>& inputs, rt::StateAccess* states) const {
    const std::size_t constants = constants_.size();
    std::vector<rt::Value> locals(static_cast<std::size_t>(localCount_));
    std::vector<const rt::Value*> table(constants + locals.size());
    for (std::size_t k = 0; k < constants; ++k) table[k] = &constants_[k];
    for (std::size_t k = 0; k < locals.size(); ++k) table[constants + k] = &locals[k];
    auto local = [&](int slot) -> rt::Value& { return locals[static_cast<std::size_t>(slot) - constants]; };

    for (const auto& port : inputs_) {
        auto it = inputs.find(port.name);
        if (it == inputs.end()) throw MLModelError(MLModelError::Code::featureType, "input '" + port.name + "' is missing");
        rt::Value& v = local(port.slot);
        v.tensor = it->second;
        if (auto why = mismatch(port.type, v); !why.empty())
            throw MLModelError(MLModelError::Code::featureType, "input '" + port.name + "' " + why);
    }
    for (const auto& port : states_) {
        rt::Value& v = local(port.slot);
        v.kind = rt::Value::Kind::state;
        v.text = port.name;
    }
    std::vector<rt::Value> outs;
    for (const auto& step : steps_) {
        outs.assign(step.outputSlots.size(), rt::Value{});
        rt::OpContext ctx(step.opName, step.firstOutput, step.line, step.arguments, step.outputTypes, outs, table, states,
                          step.prepared.get());
        try {
            step.op->run(ctx);
        } catch (const TensorTooLarge& error) {
            ctx.fail(error.what()); // names the operation that asked for it
        }
        for (std::size_t i = 0; i < outs.size(); ++i) {
            if (auto why = mismatch(step.outputTypes[i], outs[i]); !why.empty())
                ctx.fail("result " + std::to_string(i) + " " + why);
            local(step.outputSlots[i]) = std::move(outs[i]);
        }
        for (int slot : step.release) local(slot) = rt::Value{};
    }
    std::map<std::string, rt::Tensor> result;
    for (const auto& port : outputs_) result[port.name] = local(port.slot).tensor;
    return result;
}

} // namespace tolvek::ml
