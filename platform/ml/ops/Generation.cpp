// Operations that make tensors from a few numbers (so large fixed tensors need not be
// stored in a bundle) and running sums.
#include "platform/ml/Ops.h"
#include "platform/ml/ops/Boxes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvek::ml::rt {

namespace {

// A tensor of `shape` holding `value` everywhere (an integer value gives integers).
void fill(OpContext& ctx) {
    const auto shape = ctx.intList("shape");
    for (auto d : shape)
        if (d < 0) ctx.fail("shape " + shapeText(shape) + " has a negative dimension");
    const Tensor* valueT = ctx.optionalTensor("value");
    // A missing `value` counts as float, so the result is then f32 zeros; it is i32 only when a
    // `value` is given that is not float.
    const bool isFloat = !valueT || valueT->isFloat();
    const double value = ctx.floatScalar("value", 0.0);
    Tensor out = Tensor::empty(isFloat ? DType::f32 : DType::i32, shape);
    if (isFloat) std::fill(out.f(), out.f() + out.count(), static_cast<float>(value));
    else std::fill(out.i(), out.i() + out.count(), saturate(value));
    ctx.setOutput(0, std::move(out));
}

// start, start + step, ... up to (not including) end.
void range(OpContext& ctx) {
    const Tensor& startT = ctx.tensor("start");
    const Tensor& endT = ctx.tensor("end");
    const Tensor& stepT = ctx.tensor("step");
    const bool isFloat = startT.isFloat() || endT.isFloat() || stepT.isFloat();
    const double start = ctx.floatScalar("start", 0), end = ctx.floatScalar("end", 0), step = ctx.floatScalar("step", 1);
    if (step == 0 || !std::isfinite(start) || !std::isfinite(end) || !std::isfinite(step))
        ctx.fail("needs finite bounds and a step other than 0");
    // The count is rounded up so that the last value before `end` is included: 0 to 1 in steps of
    // 0.4 gives ceil(2.5) = 3 values, and 5 to 0 in steps of -2 gives 5, 3, 1. A step that leads
    // away from `end` makes n negative, which becomes an empty tensor below.
    const double n = std::ceil((end - start) / step);
    // This test comes before the cast, because converting a double too large for a 64-bit integer
    // is undefined.
    if (n > static_cast<double>(kMaxElements)) ctx.fail("range of " + std::to_string(n) + " values is too large");
    const auto count = static_cast<std::int64_t>(std::max(0.0, n));
    Tensor out = Tensor::empty(isFloat ? DType::f32 : DType::i32, {count});
    for (std::int64_t k = 0; k < count; ++k) {
        // Each value is computed from k and not by adding step to the last one, so rounding errors
        // do not pile up over a long range.
        const double v = start + static_cast<double>(k) * step;
        if (isFloat) out.f()[k] = static_cast<float>(v);
        else out.i()[k] = saturate(v);
    }
    ctx.setOutput(0, std::move(out));
}

// Running sums along an axis; `exclusive` leaves each entry out of its own sum, `reverse`
// sums from the end.
void cumsum(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    if (x.rank() == 0) ctx.fail("x needs at least one dimension");
    const auto axis = ctx.axis(ctx.intScalar("axis", 0), x.rank());
    const bool exclusive = ctx.boolScalar("exclusive", false), reverse = ctx.boolScalar("reverse", false);
    // The shape splits into outer, n and inner: [2, 3, 4] with axis 1 gives 2, 3 and 4, and entry
    // (1, 2, 3) lies at (1 * 3 + 2) * 4 + 3 = 23.
    std::int64_t outer = 1, n = x.shape()[static_cast<std::size_t>(axis)], inner = 1;
    for (std::int64_t k = 0; k < axis; ++k) outer *= x.shape()[static_cast<std::size_t>(k)];
    for (std::size_t k = static_cast<std::size_t>(axis) + 1; k < x.rank(); ++k) inner *= x.shape()[k];
    Tensor out = Tensor::empty(x.isFloat() ? DType::f32 : DType::i32, x.shape());
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t i = 0; i < inner; ++i) {
            double sum = 0;
            for (std::int64_t step = 0; step < n; ++step) {
                const std::int64_t j = reverse ? n - 1 - step : step;
                const std::int64_t e = (o * n + j) * inner + i;
                const double v = x.number(e);
                // Adding before or after the store separates the two modes: [1, 2, 3] gives 1, 3,
                // 6, or 0, 1, 3 when exclusive, and 5, 3, 0 when also reversed.
                if (!exclusive) sum += v;
                if (x.isFloat()) out.f()[e] = static_cast<float>(sum);
                else out.i()[e] = saturate(sum);
                if (exclusive) sum += v;
            }
        }
    ctx.setOutput(0, std::move(out));
}

} // namespace

void registerGenerationOps(OpTable& t) {
    t["fill"] = {fill, {"shape"}, {"value"}};
    t["range_1d"] = {range, {"start", "end", "step"}, {}};
    // This copies the entry above, so range_1d must be filled in first.
    t["range"] = t["range_1d"];
    t["cumsum"] = {cumsum, {"x"}, {"axis", "exclusive", "reverse"}};
}

} // namespace tolvek::ml::rt
