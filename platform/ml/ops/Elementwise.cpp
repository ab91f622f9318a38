/*
 * Implements the element-by-element operations of the interpreter: arithmetic, comparisons, unary
 * functions, clipping, selection and type conversion. Each handler reads its operands from the
 * OpContext, checks their types, fills a result tensor and hands it over as output 0. The binary
 * and unary families are templates over an enum value, so the choice of operation is made at
 * compile time and not inside the element loop. Differing shapes go through a BroadcastPlan, and
 * integer results that could leave the 32-bit range are clamped instead of wrapping.
 * registerElementwiseOps ties the handlers to their operation names.
 */
#include "platform/ml/Float16.h"
#include "platform/ml/Ops.h"
#include "platform/ml/ops/Boxes.h"
#include "platform/ml/Threading.h"
#include "platform/ml/VectorMath.h"
#include "platform/ml/ops/Broadcast.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvek::ml::rt {

namespace {

// Work per parallel chunk, counted in elements. Loops that run over rows divide it by the row
// length first, and the unary loops use a quarter of it.
constexpr std::int64_t kGrain = 1 << 15;

// Applies f to each pair of elements, with `so` being the already broadcast shape of `sa` and
// `sb`. Input and output element types are separate parameters because comparisons read floats but
// write 32-bit integers.
template <class TOut, class TIn, class F>
void binaryLoop(const TIn* a, const std::vector<std::int64_t>& sa, const TIn* b, const std::vector<std::int64_t>& sb, TOut* out,
                const std::vector<std::int64_t>& so, F f) {
    const std::int64_t total = elementCount(so);
    // With no broadcasting, one flat index serves all three buffers and the plan is not needed.
    if (sa == so && sb == so) {
        parallelRange(total, kGrain, [&](std::int64_t lo, std::int64_t hi) {
            for (std::int64_t k = lo; k < hi; ++k) out[k] = f(a[k], b[k]);
        });
        return;
    }
    BroadcastPlan plan(so, {sa, sb});
    const std::int64_t inner = plan.inner();
    const std::int64_t stepA = plan.step(0), stepB = plan.step(1);
    // Converts the grain from elements to rows: rows of 4 elements give 8192 rows per chunk. The
    // inner max avoids dividing by zero for empty rows, the outer one keeps the grain at least 1
    // for rows longer than kGrain.
    parallelRange(plan.rows(), std::max<std::int64_t>(1, kGrain / std::max<std::int64_t>(inner, 1)),
                  [&](std::int64_t lo, std::int64_t hi) {
                      for (std::int64_t row = lo; row < hi; ++row) {
                          const TIn* pa = a + plan.offset(0, row);
                          const TIn* pb = b + plan.offset(1, row);
                          TOut* po = out + row * inner;
                          // A step is either 0 or 1, because the innermost stride of a dimension
                          // that is not broadcast is 1. The operand can therefore be indexed with
                          // k directly or held at element 0, and the case is decided once per row,
                          // outside the loop.
                          if (stepA && stepB)
                              for (std::int64_t k = 0; k < inner; ++k) po[k] = f(pa[k], pb[k]);
                          else if (stepA)
                              for (std::int64_t k = 0; k < inner; ++k) po[k] = f(pa[k], pb[0]);
                          else if (stepB)
                              for (std::int64_t k = 0; k < inner; ++k) po[k] = f(pa[0], pb[k]);
                          else
                              for (std::int64_t k = 0; k < inner; ++k) po[k] = f(pa[0], pb[0]);
                      }
                  });
}

// Selects the operation as a template argument of `binary`. A new value needs a branch in the
// lambdas there, or it falls into their final else.
enum class Bin {
    add,
    sub,
    mul,
    div,
    pow,
    maximum,
    minimum,
    floorDiv,
    mod,
    less,
    lessEqual,
    greater,
    greaterEqual,
    equal,
    notEqual,
    logicalAnd,
    logicalOr
};

// The logical operations belong here too: like the comparisons, they accept floats or integers and
// produce a boolean tensor.
constexpr bool isComparison(Bin op) {
    return op == Bin::less || op == Bin::lessEqual || op == Bin::greater || op == Bin::greaterEqual || op == Bin::equal ||
           op == Bin::notEqual || op == Bin::logicalAnd || op == Bin::logicalOr;
}

// One handler per operation, with three paths: comparisons into a boolean tensor, integer
// arithmetic, and float arithmetic. The types of both operands are settled before any loop runs,
// so a loop never mixes floats and integers.
template <Bin op>
void binary(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    const Tensor& y = ctx.tensor("y");
    const bool bothInt = x.isIntLike() && y.isIntLike();
    // Integers and booleans may be combined with each other, but not with floats; nothing is
    // converted implicitly.
    if (x.isFloat() != y.isFloat())
        ctx.fail(std::string("operands differ in type (") + dtypeName(x.dtype()) + " and " + dtypeName(y.dtype()) + ")");
    auto shape = broadcastShapes(ctx, x.shape(), y.shape());
    // The result may take over an operand's storage that the program no longer needs: each
    // element is read before the element at its index is written.
    const auto result = [&](DType type) { return ctx.resultOver({"x", "y"}, type, shape); };
    if constexpr (isComparison(op)) {
        Tensor out = Tensor::empty(DType::boolean, shape);
        // Results are stored as 0 or 1 in 32-bit words. Following floating-point rules, a NaN
        // operand makes every comparison false except notEqual, and the logical operations count
        // NaN as true because it differs from 0.
        auto cmp = [](auto p, auto q) -> std::int32_t {
            if constexpr (op == Bin::less) return p < q;
            else if constexpr (op == Bin::lessEqual) return p <= q;
            else if constexpr (op == Bin::greater) return p > q;
            else if constexpr (op == Bin::greaterEqual) return p >= q;
            else if constexpr (op == Bin::equal) return p == q;
            else if constexpr (op == Bin::notEqual) return p != q;
            else if constexpr (op == Bin::logicalAnd) return (p != 0) && (q != 0);
            else return (p != 0) || (q != 0);
        };
        if (bothInt) binaryLoop(x.i(), x.shape(), y.i(), y.shape(), out.i(), shape, cmp);
        else binaryLoop(x.f(), x.shape(), y.f(), y.shape(), out.i(), shape, cmp);
        ctx.setOutput(0, std::move(out));
        return;
    } else {
        if (bothInt) {
            // These two have no integer form. Their instances still compile the lambda below,
            // which is what its last branch is for.
            if constexpr (op == Bin::div || op == Bin::pow) ctx.fail("needs floating-point operands");
            Tensor out = result(DType::i32);
            binaryLoop(x.i(), x.shape(), y.i(), y.shape(), out.i(), shape, [](std::int32_t p, std::int32_t q) -> std::int32_t {
                // Doubles hold every int32 exactly, so a sum that leaves the range is clamped
                // instead of overflowing: 2147483647 + 1 stays 2147483647. Division and remainder
                // round towards negative infinity, unlike the C++ operators: -7 and 2 give -4 and
                // 1, not -3 and -1. A zero divisor gives 0 for both.
                const double a = p, b = q;
                if constexpr (op == Bin::add) return saturate(a + b);
                else if constexpr (op == Bin::sub) return saturate(a - b);
                else if constexpr (op == Bin::mul) return saturate(a * b);
                else if constexpr (op == Bin::maximum) return std::max(p, q);
                else if constexpr (op == Bin::minimum) return std::min(p, q);
                else if constexpr (op == Bin::floorDiv) return q == 0 ? 0 : saturate(std::floor(a / b));
                else if constexpr (op == Bin::mod) return q == 0 ? 0 : saturate(a - std::floor(a / b) * b);
                else return 0;
            });
            ctx.setOutput(0, std::move(out));
            return;
        }
        Tensor out = result(DType::f32);
        // Division by zero follows floating-point rules here and gives infinity or NaN, unlike the
        // integer path. For maximum and minimum the operand order matters with NaN: std::max and
        // std::min return their first argument when the comparison is false, so a NaN in x is kept
        // and a NaN in y yields x.
        binaryLoop(x.f(), x.shape(), y.f(), y.shape(), out.f(), shape, [](float p, float q) -> float {
            if constexpr (op == Bin::add) return p + q;
            else if constexpr (op == Bin::sub) return p - q;
            else if constexpr (op == Bin::mul) return p * q;
            else if constexpr (op == Bin::div) return p / q;
            else if constexpr (op == Bin::pow) return q == 2.0f ? p * p : std::pow(p, q); // the same value, without pow's cost
            else if constexpr (op == Bin::maximum) return std::max(p, q);
            else if constexpr (op == Bin::minimum) return std::min(p, q);
            else if constexpr (op == Bin::floorDiv) return std::floor(p / q);
            else if constexpr (op == Bin::mod) return p - std::floor(p / q) * q;
            else return 0.0f;
        });
        ctx.setOutput(0, std::move(out));
    }
}

// Selects the operation as a template argument of `unary`, in the same way as Bin does for
// `binary`.
enum class Un {
    relu,
    silu,
    sigmoid,
    tanh,
    exp,
    log,
    sqrt,
    rsqrt,
    abs,
    square,
    erf,
    gelu,
    sin,
    cos,
    floor,
    ceil,
    round,
    sign,
    softplus,
    logicalNot
};

// Sorts the operand by type first: logicalNot takes integers or booleans only, a few operations
// have an integer version, and the rest need floats. Float operations then run either through the
// range functions of VectorMath or through the scalar loop at the end.
template <Un op>
void unary(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    if constexpr (op == Un::logicalNot) {
        if (!x.isIntLike()) ctx.fail("needs a bool operand");
        Tensor out = Tensor::empty(DType::boolean, x.shape());
        for (std::int64_t k = 0; k < x.count(); ++k) out.i()[k] = x.i()[k] == 0;
        ctx.setOutput(0, std::move(out));
        return;
    } else {
        if (x.isIntLike()) {
            // Only these four are defined for integers, and their result is an i32 tensor even
            // when the operand is boolean. Any other operation falls through to the failure below.
            if constexpr (op == Un::relu || op == Un::abs || op == Un::square || op == Un::sign) {
                Tensor out = Tensor::empty(DType::i32, x.shape());
                for (std::int64_t k = 0; k < x.count(); ++k) {
                    const std::int32_t v = x.i()[k];
                    // Absolute value and square are computed in double and clamped, since they can
                    // leave the range: the absolute value of -2147483648 becomes 2147483647, and
                    // so does the square of 50000.
                    if constexpr (op == Un::relu) out.i()[k] = v > 0 ? v : 0;
                    else if constexpr (op == Un::abs) out.i()[k] = saturate(std::fabs(static_cast<double>(v)));
                    else if constexpr (op == Un::square) out.i()[k] = saturate(static_cast<double>(v) * v);
                    else out.i()[k] = (v > 0) - (v < 0);
                }
                ctx.setOutput(0, std::move(out));
                return;
            }
            ctx.fail("needs a floating-point operand");
        }
        // Keeps log and rsqrt finite at 0; the other operations ignore it. As a float, 1e-45
        // rounds to the smallest positive value, so it changes no ordinary operand of log, while
        // rsqrt of 0 comes out near 1000000 with its default.
        const float epsilon = static_cast<float>(ctx.floatScalar("epsilon", op == Un::log ? 1e-45 : 1e-12));
        std::string mode;
        if constexpr (op == Un::gelu) mode = ctx.string("mode", "EXACT");
        // Any other mode string selects the erf formula.
        const bool tanhGelu = mode == "TANH_APPROXIMATION";
        // Element by element: the result may take over the operand's storage.
        Tensor out = ctx.resultOver({"x"}, DType::f32, x.shape());
        const float* in = x.f();
        float* o = out.f();
        if constexpr (op == Un::silu || op == Un::sigmoid || op == Un::exp) {
            // These functions take a whole range, so each chunk passes shifted pointers and a
            // length. The result may share the operand's storage, so they must work with equal
            // input and output pointers.
            parallelRange(x.count(), kGrain / 4, [&](std::int64_t lo, std::int64_t hi) {
                if constexpr (op == Un::silu) siluValues(in + lo, o + lo, hi - lo);
                else if constexpr (op == Un::sigmoid) sigmoidValues(in + lo, o + lo, hi - lo);
                else expValues(in + lo, o + lo, hi - lo);
            });
            ctx.setOutput(0, std::move(out));
            return;
        }
        parallelRange(x.count(), kGrain / 4, [&](std::int64_t lo, std::int64_t hi) {
            for (std::int64_t k = lo; k < hi; ++k) {
                // The operand is copied before o[k] is written, as both may be the same memory.
                // For NaN, relu and sign give 0 because their comparisons are false. In the
                // default rounding mode nearbyint sends halves to the even neighbour, so 2.5
                // becomes 2 and 3.5 becomes 4. Above 20, softplus differs from v by less than a
                // float can show, and returning v also keeps exp from overflowing.
                const float v = in[k];
                if constexpr (op == Un::relu) o[k] = v > 0.0f ? v : 0.0f;
                else if constexpr (op == Un::tanh) o[k] = std::tanh(v);
                else if constexpr (op == Un::log) o[k] = std::log(v + epsilon);
                else if constexpr (op == Un::sqrt) o[k] = std::sqrt(v);
                else if constexpr (op == Un::rsqrt) o[k] = 1.0f / std::sqrt(v + epsilon);
                else if constexpr (op == Un::abs) o[k] = std::fabs(v);
                else if constexpr (op == Un::square) o[k] = v * v;
                else if constexpr (op == Un::erf) o[k] = std::erf(v);
                else if constexpr (op == Un::gelu)
                    o[k] = tanhGelu ? 0.5f * v * (1.0f + std::tanh(0.7978845608f * (v + 0.044715f * v * v * v)))
                                    : 0.5f * v * (1.0f + std::erf(v * 0.70710678f));
                else if constexpr (op == Un::sin) o[k] = std::sin(v);
                else if constexpr (op == Un::cos) o[k] = std::cos(v);
                else if constexpr (op == Un::floor) o[k] = std::floor(v);
                else if constexpr (op == Un::ceil) o[k] = std::ceil(v);
                else if constexpr (op == Un::round) o[k] = std::nearbyint(v);
                else if constexpr (op == Un::sign) o[k] = static_cast<float>((v > 0.0f) - (v < 0.0f));
                else if constexpr (op == Un::softplus) o[k] = v > 20.0f ? v : std::log1p(std::exp(v));
            }
        });
        ctx.setOutput(0, std::move(out));
    }
}

// Limits floats to the range from alpha to beta.
void clip(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    if (!x.isFloat()) ctx.fail("needs a floating-point operand");
    const float lo = static_cast<float>(ctx.floatScalar("alpha", 0)), hi = static_cast<float>(ctx.floatScalar("beta", 0));
    Tensor out = ctx.resultOver({"x"}, DType::f32, x.shape());
    // The upper bound is applied last, so it wins if alpha is greater than beta. NaN passes
    // through, being the first argument of both calls.
    for (std::int64_t k = 0; k < x.count(); ++k) out.f()[k] = std::min(std::max(x.f()[k], lo), hi);
    ctx.setOutput(0, std::move(out));
}

// Picks each element from a or b depending on cond, with all three broadcast against each other.
void select(OpContext& ctx) {
    const Tensor& cond = ctx.tensor("cond");
    const Tensor& a = ctx.tensor("a");
    const Tensor& b = ctx.tensor("b");
    if (!cond.isIntLike()) ctx.fail("cond must be bool");
    // Integers and booleans may be mixed; the result then has the type of a.
    if (a.dtype() != b.dtype() && !(a.isIntLike() && b.isIntLike())) ctx.fail("a and b differ in type");
    // Broadcasting is done pairwise: cond {2, 1} with a {1, 3} gives {2, 3}, which is then
    // combined with the shape of b.
    auto shape = broadcastShapes(ctx, broadcastShapes(ctx, cond.shape(), a.shape()), b.shape());
    Tensor out = Tensor::empty(a.dtype(), shape);
    BroadcastPlan plan(shape, {cond.shape(), a.shape(), b.shape()});
    const std::int64_t inner = plan.inner();
    for (std::int64_t row = 0; row < plan.rows(); ++row) {
        const std::int64_t oc = plan.offset(0, row), oa = plan.offset(1, row), ob = plan.offset(2, row);
        for (std::int64_t k = 0; k < inner; ++k) {
            // Multiplying by the step keeps a broadcast input on its first element of the row, as
            // its step is 0.
            const bool pick = cond.i()[oc + k * plan.step(0)] != 0;
            // Both element types are four bytes wide: copy the bits.
            out.i()[row * inner + k] = pick ? a.i()[oa + k * plan.step(1)] : b.i()[ob + k * plan.step(2)];
        }
    }
    ctx.setOutput(0, std::move(out));
}

// Converts to the named type as far as 32-bit elements allow: every float target is held as f32
// and every integer target as i32, with values restricted to what the narrower types can hold.
void cast(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    const std::string dtype = ctx.string("dtype", "");
    if (dtype == "fp32" || dtype == "fp16" || dtype == "fp64") {
        Tensor out = Tensor::empty(DType::f32, x.shape());
        for (std::int64_t k = 0; k < x.count(); ++k) {
            const float v = static_cast<float>(x.number(k));
            // Going through half precision and back drops the digits fp16 cannot hold, so 0.1
            // becomes about 0.099976. An fp64 target gains no precision over fp32.
            out.f()[k] = dtype == "fp16" ? halfToFloat(floatToHalf(v)) : v;
        }
        ctx.setOutput(0, std::move(out));
    } else if (dtype == "int32" || dtype == "int64" || dtype == "int16" || dtype == "int8" || dtype == "uint8" || dtype == "uint16") {
        // The int32 limits serve int64 too, since the result elements are 32 bits wide. The
        // narrower types tighten them below.
        double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
        if (dtype == "int16") lo = -32768, hi = 32767;
        if (dtype == "int8") lo = -128, hi = 127;
        if (dtype == "uint8") lo = 0, hi = 255;
        if (dtype == "uint16") lo = 0, hi = 65535;
        Tensor out = Tensor::empty(DType::i32, x.shape());
        for (std::int64_t k = 0; k < x.count(); ++k) {
            // Drops the fraction towards zero, so -3.7 becomes -3. Clamping must come before the
            // conversion, because converting an out-of-range double to an integer is undefined;
            // 300 as uint8 becomes 255. NaN is handled separately, as clamping would leave it
            // unchanged.
            double v = std::trunc(x.number(k));
            out.i()[k] = v != v ? 0 : static_cast<std::int32_t>(std::clamp(v, lo, hi));
        }
        ctx.setOutput(0, std::move(out));
    } else if (dtype == "bool") {
        Tensor out = Tensor::empty(DType::boolean, x.shape());
        // Tests the untruncated value, so 0.5 becomes true where a cast to int32 would give 0; NaN
        // becomes true as well.
        for (std::int64_t k = 0; k < x.count(); ++k) out.i()[k] = x.number(k) != 0.0;
        ctx.setOutput(0, std::move(out));
    } else {
        ctx.fail("unsupported target type '" + dtype + "'");
    }
}

} // namespace

// Enters each handler under its operation name along with the names of its inputs. Those names
// must match the strings the handler passes to the context.
void registerElementwiseOps(OpTable& t) {
    const std::vector<std::string> xy{"x", "y"};
    t["add"] = {binary<Bin::add>, xy, {}};
    t["sub"] = {binary<Bin::sub>, xy, {}};
    t["mul"] = {binary<Bin::mul>, xy, {}};
    t["real_div"] = {binary<Bin::div>, xy, {}};
    t["pow"] = {binary<Bin::pow>, xy, {}};
    t["maximum"] = {binary<Bin::maximum>, xy, {}};
    t["minimum"] = {binary<Bin::minimum>, xy, {}};
    t["floor_div"] = {binary<Bin::floorDiv>, xy, {}};
    t["mod"] = {binary<Bin::mod>, xy, {}};
    t["less"] = {binary<Bin::less>, xy, {}};
    t["less_equal"] = {binary<Bin::lessEqual>, xy, {}};
    t["greater"] = {binary<Bin::greater>, xy, {}};
    t["greater_equal"] = {binary<Bin::greaterEqual>, xy, {}};
    t["equal"] = {binary<Bin::equal>, xy, {}};
    t["not_equal"] = {binary<Bin::notEqual>, xy, {}};
    t["logical_and"] = {binary<Bin::logicalAnd>, xy, {}};
    t["logical_or"] = {binary<Bin::logicalOr>, xy, {}};
    const std::vector<std::string> x{"x"};
    t["relu"] = {unary<Un::relu>, x, {}};
    t["silu"] = {unary<Un::silu>, x, {}};
    t["sigmoid"] = {unary<Un::sigmoid>, x, {}};
    t["tanh"] = {unary<Un::tanh>, x, {}};
    t["exp"] = {unary<Un::exp>, x, {}};
    // The last list holds inputs for which the handler has a default, here epsilon.
    t["log"] = {unary<Un::log>, x, {"epsilon"}};
    t["sqrt"] = {unary<Un::sqrt>, x, {}};
    t["rsqrt"] = {unary<Un::rsqrt>, x, {"epsilon"}};
    t["abs"] = {unary<Un::abs>, x, {}};
    t["square"] = {unary<Un::square>, x, {}};
    t["erf"] = {unary<Un::erf>, x, {}};
    t["gelu"] = {unary<Un::gelu>, x, {"mode"}};
    t["sin"] = {unary<Un::sin>, x, {}};
    t["cos"] = {unary<Un::cos>, x, {}};
    t["floor"] = {unary<Un::floor>, x, {}};
    t["ceil"] = {unary<Un::ceil>, x, {}};
    t["round"] = {unary<Un::round>, x, {}};
    t["sign"] = {unary<Un::sign>, x, {}};
    t["softplus"] = {unary<Un::softplus>, x, {}};
    t["logical_not"] = {unary<Un::logicalNot>, x, {}};
    // The remaining handlers are plain functions with their own input names instead of template
    // instances.
    t["clip"] = {clip, {"x", "alpha", "beta"}, {}};
    t["select"] = {select, {"cond", "a", "b"}, {}};
    t["cast"] = {cast, {"x", "dtype"}, {}};
}

} // namespace tolvek::ml::rt
