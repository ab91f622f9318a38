#pragma once

#include "platform/ml/CompactMatrix.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MilProgram.h"
#include "platform/ml/Tensor.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The operations of the interpreter. Each one validates every shape and parameter it is
// given before touching memory: a bundle is outside input.
namespace tolvek::ml {
class CompactProduct;
}

namespace tolvek::ml::rt {

// A box of elements of a tensor: begin[k] + i * step[k] for i < size[k] along each axis.
struct Box {
    std::vector<std::int64_t> begin, step, size;
};

// Reads and writes the stored states of a stateful prediction.
class StateAccess {
public:
    virtual ~StateAccess() = default;
    // The whole state, converted to the interpreter's element type.
    virtual Tensor read(const std::string& name) = 0;
    virtual void write(const std::string& name, const Tensor& value) = 0;
    // Writes `values` (shaped like the box) into the box of the state; nothing else changes.
    virtual void writeBox(const std::string& name, const Box& box, const Tensor& values) = 0;
};

// The content of a state as one point of a program sees it: the stored state as of
// `version`, with the boxes of `patches` replaced. It becomes a whole tensor only when an
// operation needs every element, so a read of a state that is written back with one slice
// changed touches only that slice.
struct StateContent {
    std::string name;
    std::vector<std::int64_t> shape;
    DType dtype = DType::f32;
    std::uint64_t version = 0;
    std::vector<std::pair<Box, Tensor>> patches;
    Tensor whole; // once made, the content itself
};

// The states of one prediction: the stored states behind `StateAccess`, a version per
// state, and the contents that values of the program still hold. Before a state is
// overwritten, every other content still held that is based on it is made whole, so each
// value keeps what it saw.
class StateSession {
public:
    explicit StateSession(StateAccess* access) : access_(access) {}
    std::shared_ptr<StateContent> read(const std::string& name, const std::vector<std::int64_t>& shape, DType dtype);
    // A content like `base` with one more box replaced.
    std::shared_ptr<StateContent> patched(const StateContent& base, Box box, Tensor values);
    const Tensor& whole(StateContent& content);
    // Stores a tensor or a content (whose patches alone are written when it is based on
    // the stored state as it stands).
    void write(const std::string& name, const std::vector<std::int64_t>& shape, const Tensor* tensor,
               const std::shared_ptr<StateContent>& content);

private:
    void track(const std::shared_ptr<StateContent>& content);
    StateAccess* access_;
    std::map<std::string, std::uint64_t> versions_;
    std::map<std::string, std::vector<std::weak_ptr<StateContent>>> live_;
};

// One value of a running program: a tensor, a string constant, the handle of a state, or a
// state's content (read lazily, see StateContent).
struct Value {
    Tensor tensor;
    std::string text;
    std::shared_ptr<StateContent> content;
    enum class Kind : std::uint8_t { tensor, string, state, stateContent } kind = Kind::tensor;
};

struct CompiledArgument {
    std::vector<int> slots;
    bool isTuple = false;
};

class OpContext {
public:
    OpContext(const std::string& op, const std::string& firstOutput, int line,
              const std::vector<std::pair<std::string, CompiledArgument>>& arguments, const std::vector<mil::ValueType>& outputTypes,
              std::vector<Value>& outputs, const std::vector<const Value*>& slots, StateSession* states,
              const void* prepared = nullptr, const std::vector<int>* dying = nullptr)
        : op_(op), firstOutput_(firstOutput), line_(line), arguments_(arguments), outputTypes_(outputTypes), outputs_(outputs),
          slots_(slots), states_(states), prepared_(prepared), dying_(dying) {}

    bool has(std::string_view name) const { return find(name) != nullptr; }
    const Tensor& tensor(std::string_view name) const;
    const Tensor* optionalTensor(std::string_view name) const;
    std::vector<const Tensor*> tensors(std::string_view name) const;
    std::string string(std::string_view name, std::string_view fallback) const;
    std::int64_t intScalar(std::string_view name, std::int64_t fallback) const;
    double floatScalar(std::string_view name, double fallback) const;
    bool boolScalar(std::string_view name, bool fallback) const;
    std::vector<std::int64_t> intList(std::string_view name) const;
    std::optional<std::vector<std::int64_t>> optionalIntList(std::string_view name) const;
    // The value of an argument as the program holds it (a state's content stays lazy).
    const Value& value(std::string_view name) const;
    // Storage for a result of `type` and `shape`: that of the first of the arguments `names`
    // of the same type and shape whose value the program reads for the last time in this
    // operation, through no other argument, and whose storage nothing else shares; else fresh
    // storage. Only for operations that read every element of such an argument before they
    // write the result's element at its index.
    Tensor resultOver(std::initializer_list<std::string_view> names, DType type, const std::vector<std::int64_t>& shape) const;

    std::size_t outputCount() const { return outputTypes_.size(); }
    const mil::ValueType& outputType(std::size_t i) const { return outputTypes_[i]; }
    void setOutput(std::size_t i, Tensor tensor);
    void setOutput(std::size_t i, Value value);
    StateSession* states() const { return states_; }

    // What the operation's prepare function made at load, if anything.
    const void* prepared() const { return prepared_; }

    [[noreturn]] void fail(const std::string& message) const;
    // A checked axis in [-rank, rank) made non-negative.
    std::int64_t axis(std::int64_t axis, std::size_t rank) const;

private:
    const CompiledArgument* find(std::string_view name) const;
    const std::string& op_;
    const std::string& firstOutput_;
    int line_;
    const std::vector<std::pair<std::string, CompiledArgument>>& arguments_;
    const std::vector<mil::ValueType>& outputTypes_;
    std::vector<Value>& outputs_;
    const std::vector<const Value*>& slots_;
    StateSession* states_;
    const void* prepared_;
    const std::vector<int>* dying_; // slots whose last read is this operation
};

using OpFunction = void (*)(OpContext&);

// At load, an operation may turn constant arguments into a prepared form (weights packed
// for a product kernel). `constant(name)` is the constant bound to an argument, or null.
class PrepareContext {
public:
    virtual ~PrepareContext() = default;
    virtual bool has(std::string_view name) const = 0;
    virtual const Tensor* constant(std::string_view name) const = 0;
    // The constant bound to `name` as a product weight W [n, k] in the precision the bundle
    // stores it in: a tensor [n, k] when `rowsAreOutputs`, else a right operand [k, n].
    // Empty when the argument is no constant float tensor of rank 2. With `flattenTrailing`, a
    // tensor [n, a, b, ...] of higher rank is taken as [n, a * b * ...] (rows are outputs;
    // affine weights only with one scale or one per row).
    virtual std::optional<CompactMatrix> weightMatrix(std::string_view name, bool rowsAreOutputs,
                                                      bool flattenTrailing = false) const = 0;
    virtual MLProductPrecision precision() const = 0;
};
using PrepareFunction = std::shared_ptr<const void> (*)(const PrepareContext&);

// The constant `name` as a product weight kept in its stored precision (see weightMatrix),
// packed at load when the model expands its weights, else on first use; null when it is no
// such constant.
std::shared_ptr<const CompactProduct> preparedProduct(const PrepareContext& ctx, const char* name, bool rowsAreOutputs,
                                                      bool flattenTrailing = false);

struct OpInfo {
    OpFunction run = nullptr;
    std::vector<std::string> required;
    std::vector<std::string> optional;
    int outputs = 1; // -1: any number of outputs (split)
    PrepareFunction prepare = nullptr;
    // The argument a prepared form stands in for: the operation no longer reads it.
    const char* replacedArgument = nullptr;
};

using OpTable = std::map<std::string, OpInfo, std::less<>>;

const OpInfo* findOp(std::string_view name);

void registerElementwiseOps(OpTable& table);
void registerLinearOps(OpTable& table);
void registerNormalizationOps(OpTable& table);
void registerShapeOps(OpTable& table);
void registerRecurrentOps(OpTable& table);
void registerStateOps(OpTable& table);
void registerIndexingOps(OpTable& table);
void registerGenerationOps(OpTable& table);

// The whole tensor of a value (a state's content is made whole); null for other kinds.
const Tensor* tensorOf(const Value& value, StateSession* states);

// Numpy-style broadcast of two shapes; throws through ctx on mismatch.
std::vector<std::int64_t> broadcastShapes(const OpContext& ctx, const std::vector<std::int64_t>& a,
                                          const std::vector<std::int64_t>& b);

} // namespace tolvek::ml::rt
