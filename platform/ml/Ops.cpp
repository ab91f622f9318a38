/*
 * Lets an operation read its arguments by name, checked and converted, and store its results, and
 * maps an operation's name to its table entry. An argument holds slot numbers into a shared array
 * of values: find resolves the name, value takes the one slot of a non-tuple argument, and the
 * tensor, scalar, list and string readers build on these. Whatever does not fit ends in fail,
 * which throws MLModelError naming the operation and its model.mil line. A fallback stands in just
 * for an absent argument; one that is present but of the wrong kind still throws.
 */
#include "platform/ml/Ops.h"

#include "platform/ml/MLModelError.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvek::ml::rt {

const CompiledArgument* OpContext::find(std::string_view name) const {
    for (const auto& [argName, arg] : arguments_)
        if (argName == name) return &arg;
    return nullptr;
}

void OpContext::fail(const std::string& message) const {
    throw MLModelError(MLModelError::Code::predictionFailed,
                       "operation " + op_ + " ('" + firstOutput_ + "', model.mil line " + std::to_string(line_) + "): " + message);
}

// Negative axes count from the end: for rank 4, -1 becomes 3, while 4 and -5 fail. Rank 0 has no
// valid axis, so even 0 fails there.
std::int64_t OpContext::axis(std::int64_t axis, std::size_t rank) const {
    const auto r = static_cast<std::int64_t>(rank);
    if (axis < -r || axis >= r) fail("axis " + std::to_string(axis) + " is outside rank " + std::to_string(rank));
    return axis < 0 ? axis + r : axis;
}

const Value& OpContext::value(std::string_view name) const {
    const auto* arg = find(name);
    if (!arg || arg->isTuple || arg->slots.size() != 1) fail("argument '" + std::string(name) + "' is missing or a tuple");
    return *slots_[static_cast<std::size_t>(arg->slots[0])];
}

// Hands back the first listed operand whose storage can take the result, else a new tensor. The
// caller may thus be writing over its own input, and must read an element before overwriting it.
Tensor OpContext::resultOver(std::initializer_list<std::string_view> names, DType type, const std::vector<std::int64_t>& shape) const {
    for (const auto name : names) {
        const auto* arg = find(name);
        if (!dying_ || !arg || arg->isTuple || arg->slots.size() != 1) continue;
        const int slot = arg->slots[0];
        const Value& v = *slots_[static_cast<std::size_t>(slot)];
        // Counts the arguments that use this slot, tuples included. When one value is passed as
        // two arguments the count is 2 and it is not reused, since writing through one would
        // change the other.
        const auto readers = std::count_if(arguments_.begin(), arguments_.end(), [slot](const auto& named) {
            return std::find(named.second.slots.begin(), named.second.slots.end(), slot) != named.second.slots.end();
        });
        // Reuse needs a value that is listed as dying and has no other owner, or someone else
        // would see it overwritten. Type and shape must match exactly: a {1,4} operand broadcast
        // to {3,4} is passed over.
        if (readers == 1 && std::find(dying_->begin(), dying_->end(), slot) != dying_->end() && v.kind == Value::Kind::tensor &&
            v.tensor.uniquelyOwned() && v.tensor.dtype() == type && v.tensor.shape() == shape)
            return v.tensor;
    }
    return Tensor::empty(type, shape);
}

const Tensor* tensorOf(const Value& value, StateSession* states) {
    // State content is read through the session; without one it falls to the kind test below and
    // yields null.
    if (value.kind == Value::Kind::stateContent && value.content && states) return &states->whole(*value.content);
    if (value.kind != Value::Kind::tensor || !value.tensor.valid()) return nullptr;
    return &value.tensor;
}

const Tensor& OpContext::tensor(std::string_view name) const {
    const Tensor* t = tensorOf(value(name), states_);
    if (!t) fail("argument '" + std::string(name) + "' is not a tensor");
    if (t->dtype() == DType::packed) fail("argument '" + std::string(name) + "' is packed constant data");
    return *t;
}

const Tensor* OpContext::optionalTensor(std::string_view name) const {
    if (!has(name)) return nullptr;
    return &tensor(name);
}

// Takes a tuple or a single value alike, keeping slot order. The pointers are borrowed, not owned.
std::vector<const Tensor*> OpContext::tensors(std::string_view name) const {
    const auto* arg = find(name);
    if (!arg) fail("argument '" + std::string(name) + "' is missing");
    std::vector<const Tensor*> result;
    for (int slot : arg->slots) {
        const Tensor* t = tensorOf(*slots_[static_cast<std::size_t>(slot)], states_);
        if (!t || t->dtype() == DType::packed) fail("argument '" + std::string(name) + "' holds something other than tensors");
        result.push_back(t);
    }
    return result;
}

std::string OpContext::string(std::string_view name, std::string_view fallback) const {
    if (!has(name)) return std::string(fallback);
    const Value& v = value(name);
    if (v.kind != Value::Kind::string) fail("argument '" + std::string(name) + "' is not a string");
    return v.text;
}

namespace {
double scalarOf(const OpContext& ctx, const Tensor& t, std::string_view name) {
    if (t.count() != 1) ctx.fail("argument '" + std::string(name) + "' must hold one value, not " + std::to_string(t.count()));
    return t.number(0);
}
} // namespace

std::int64_t OpContext::intScalar(std::string_view name, std::int64_t fallback) const {
    if (!has(name)) return fallback;
    const double v = scalarOf(*this, tensor(name), name);
    // NaN passes the magnitude test, as comparisons with it are false, hence isfinite. Up to 1e15
    // a double holds every whole number exactly and the cast cannot overflow; it drops fractions,
    // so 2.7 gives 2.
    if (!std::isfinite(v) || std::fabs(v) > 1e15) fail("argument '" + std::string(name) + "' is not a usable integer");
    return static_cast<std::int64_t>(v);
}

double OpContext::floatScalar(std::string_view name, double fallback) const {
    if (!has(name)) return fallback;
    return scalarOf(*this, tensor(name), name);
}

bool OpContext::boolScalar(std::string_view name, bool fallback) const {
    if (!has(name)) return fallback;
    return scalarOf(*this, tensor(name), name) != 0.0;
}

std::vector<std::int64_t> OpContext::intList(std::string_view name) const {
    const Tensor& t = tensor(name);
    // Rank 0 is let through, so a lone scalar reads as a list of one.
    if (t.rank() > 1) fail("argument '" + std::string(name) + "' must be a list");
    if (!t.isIntLike()) fail("argument '" + std::string(name) + "' must hold integers");
    std::vector<std::int64_t> values(static_cast<std::size_t>(t.count()));
    for (std::int64_t k = 0; k < t.count(); ++k) values[static_cast<std::size_t>(k)] = t.i()[k];
    return values;
}

std::optional<std::vector<std::int64_t>> OpContext::optionalIntList(std::string_view name) const {
    if (!has(name)) return std::nullopt;
    return intList(name);
}

void OpContext::setOutput(std::size_t i, Tensor tensor) {
    if (i >= outputs_.size()) fail("produces more outputs than the program declares");
    outputs_[i].kind = Value::Kind::tensor;
    outputs_[i].tensor = std::move(tensor);
}

void OpContext::setOutput(std::size_t i, Value value) {
    if (i >= outputs_.size()) fail("produces more outputs than the program declares");
    outputs_[i] = std::move(value);
}

std::vector<std::int64_t> broadcastShapes(const OpContext& ctx, const std::vector<std::int64_t>& a,
                                          const std::vector<std::int64_t>& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    std::vector<std::int64_t> out(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        // Shapes align at their last dimension, and missing leading ones count as 1: {3,1} with
        // {2,1,4} gives {2,3,4}. Adding before comparing keeps the unsigned index from wrapping
        // below zero.
        const std::int64_t da = k + a.size() >= rank ? a[k + a.size() - rank] : 1;
        const std::int64_t db = k + b.size() >= rank ? b[k + b.size() - rank] : 1;
        if (da != db && da != 1 && db != 1) ctx.fail("shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
        // Picking the side that is not 1, rather than the larger, keeps empty dimensions: 1 with 0
        // gives 0.
        out[k] = da == 1 ? db : da;
    }
    return out;
}

const OpInfo* findOp(std::string_view name) {
    // Built once, on the first call, even when threads race to it. It never changes afterwards, so
    // returned pointers stay valid while the table lives.
    static const OpTable table = [] {
        OpTable t;
        registerElementwiseOps(t);
        registerLinearOps(t);
        registerNormalizationOps(t);
        registerShapeOps(t);
        registerRecurrentOps(t);
        registerStateOps(t);
        registerIndexingOps(t);
        registerGenerationOps(t);
        return t;
    }();
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

} // namespace tolvek::ml::rt
