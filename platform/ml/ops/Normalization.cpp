/*
 * Implements softmax, layer and batch normalization, axis reductions and searches for the index of
 * an extreme, each as a function that reads named inputs from an OpContext and hands back its
 * result with setOutput. Every function checks its operands first, allocates a dense output, then
 * fills it through flat offsets. The softmax and normalization loops go through parallelRange,
 * where each work item writes its own stretch of the output; the reductions run on the calling
 * thread, since many inputs fold into one accumulator. registerNormalizationOps ties the functions
 * to operation names.
 */
#include "platform/ml/Ops.h"
#include "platform/ml/ops/Boxes.h"
#include "platform/ml/Threading.h"
#include "platform/ml/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvek::ml::rt {

namespace {

// Treats x as outer * inner independent lines of s.n elements along the axis, with neighbours on a
// line s.inner apart. Shape [2, 3, 4] with axis 1 gives 2 * 4 = 8 lines of 3 elements, stride 4.
template <bool logOutput>
void softmax(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    if (!x.isFloat()) ctx.fail("x must be floating-point");
    if (x.rank() == 0) ctx.fail("x needs at least one dimension");
    const auto axis = ctx.axis(ctx.intScalar("axis", -1), x.rank());
    const auto s = splitAt(x.shape(), axis);
    Tensor out = Tensor::empty(DType::f32, x.shape());
    // The second argument falls as lines get longer: lines of 64 elements give 4096 / 64 = 64,
    // lines beyond 4096 give 1. The inner max keeps an empty axis from dividing by zero.
    parallelRange(s.outer * s.inner, std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(s.n, 1)),
                  [&](std::int64_t lo, std::int64_t hi) {
                      for (std::int64_t line = lo; line < hi; ++line) {
                          // With s.inner == 1 a line is contiguous, which softmaxRow relies on
                          // because it gets only a pointer and a length. The log variant always
                          // takes the strided path below.
                          if (!logOutput && s.inner == 1) {
                              softmaxRow(x.f() + line * s.n, out.f() + line * s.n, s.n);
                              continue;
                          }
                          const std::int64_t o = line / s.inner, i = line % s.inner;
                          const float* in = x.f() + o * s.n * s.inner + i;
                          float* dst = out.f() + o * s.n * s.inner + i;
                          // Subtracting the maximum makes the largest exponent 0, so exp cannot
                          // overflow, and the common factor cancels in the division. Two inputs of
                          // 1000 give sum = 2 and 0.5 each, where a plain exp(1000) would be
                          // infinite.
                          float mx = -std::numeric_limits<float>::infinity();
                          for (std::int64_t k = 0; k < s.n; ++k) mx = std::max(mx, in[k * s.inner]);
                          double sum = 0.0;
                          for (std::int64_t k = 0; k < s.n; ++k) sum += std::exp(static_cast<double>(in[k * s.inner] - mx));
                          if constexpr (logOutput) {
                              // Staying in the log domain keeps entries finite whose probability
                              // would round to 0. Inputs 0 and -200 give 0 and -200, while the
                              // logarithm of a float softmax would give minus infinity for the
                              // second.
                              const float lse = mx + static_cast<float>(std::log(sum));
                              for (std::int64_t k = 0; k < s.n; ++k) dst[k * s.inner] = in[k * s.inner] - lse;
                          } else {
                              const float inv = static_cast<float>(1.0 / sum);
                              for (std::int64_t k = 0; k < s.n; ++k) dst[k * s.inner] = std::exp(in[k * s.inner] - mx) * inv;
                          }
                      }
                  });
    ctx.setOutput(0, std::move(out));
}

// Views x as rows of n elements, n being the product of the normalized trailing dimensions, and
// normalizes each row by itself. gamma and beta hold one value per position within a row and are
// shared by all rows.
void layerNorm(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    if (!x.isFloat()) ctx.fail("x must be floating-point");
    const auto rank = x.rank();
    std::vector<std::int64_t> axes = ctx.optionalIntList("axes").value_or(std::vector<std::int64_t>{-1});
    for (auto& a : axes) a = ctx.axis(a, rank);
    std::sort(axes.begin(), axes.end());
    // Once sorted, axes are the trailing ones exactly if the last is rank - 1, the first is rank -
    // size and none repeats. In rank 4, {2, 3} passes and {1, 3} fails on its front; {1, 3, 3}
    // passes both end checks and is caught only by the duplicate search. Testing for empty first
    // protects back() and front().
    if (axes.empty() || axes.back() != static_cast<std::int64_t>(rank) - 1 ||
        axes.front() != static_cast<std::int64_t>(rank) - static_cast<std::int64_t>(axes.size()) ||
        std::adjacent_find(axes.begin(), axes.end()) != axes.end())
        ctx.fail("axes must be the trailing dimensions");
    std::int64_t n = 1;
    for (auto a : axes) n *= x.dim(a);
    const Tensor* gamma = ctx.optionalTensor("gamma");
    const Tensor* beta = ctx.optionalTensor("beta");
    if (gamma && (!gamma->isFloat() || gamma->count() != n)) ctx.fail("gamma must hold " + std::to_string(n) + " values");
    if (beta && (!beta->isFloat() || beta->count() != n)) ctx.fail("beta must hold " + std::to_string(n) + " values");
    const float eps = static_cast<float>(ctx.floatScalar("epsilon", 1e-5));
    Tensor out = Tensor::empty(DType::f32, x.shape());
    // An empty trailing block means an empty output too, so zero rows is right and the division is
    // avoided.
    const std::int64_t rows = n ? x.count() / n : 0;
    parallelRange(rows, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(n, 1)), [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t r = lo; r < hi; ++r)
            layerNormRow(x.f() + r * n, out.f() + r * n, n, eps, gamma ? gamma->f() : nullptr, beta ? beta->f() : nullptr);
    });
    ctx.setOutput(0, std::move(out));
}

// Normalizes with the given mean and variance instead of measuring them from x. Dimension 1 is the
// channel, and each channel's four parameters fold into one scale and one shift.
void batchNorm(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    if (!x.isFloat() || x.rank() < 2) ctx.fail("x must be floating-point of rank >= 2");
    const std::int64_t c = x.dim(1);
    // Fetches a per-channel parameter and checks its length, so the loop can index it by ch
    // unchecked. An absent optional one comes back null and later counts as gamma 1 or beta 0.
    auto param = [&](const char* name, bool required) -> const Tensor* {
        const Tensor* t = required ? &ctx.tensor(name) : ctx.optionalTensor(name);
        if (t && (!t->isFloat() || t->count() != c)) ctx.fail(std::string(name) + " must hold " + std::to_string(c) + " values");
        return t;
    };
    const Tensor* mean = param("mean", true);
    const Tensor* var = param("variance", true);
    const Tensor* gamma = param("gamma", false);
    const Tensor* beta = param("beta", false);
    const float eps = static_cast<float>(ctx.floatScalar("epsilon", 1e-5));
    Tensor out = Tensor::empty(DType::f32, x.shape());
    const std::int64_t plane = c ? x.count() / (x.dim(0) * c) : 0;
    // A work item is one channel of one batch entry, with the dimensions after the channel
    // flattened: [2, 3, 4, 5] gives 6 items of 20 elements.
    parallelRange(x.dim(0) * c, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(plane, 1)),
                  [&](std::int64_t lo, std::int64_t hi) {
                      for (std::int64_t line = lo; line < hi; ++line) {
                          const std::int64_t b = line / c, ch = line % c;
                          // Rewrites (x - mean) * gamma / sqrt(variance + eps) + beta as x * scale
                          // + shift. With mean 2, variance 4, a negligible eps and no gamma or
                          // beta, scale is 0.5 and shift is -1, so x = 6 becomes 2.
                          const float scale = (gamma ? gamma->f()[ch] : 1.0f) / std::sqrt(var->f()[ch] + eps);
                          const float shift = (beta ? beta->f()[ch] : 0.0f) - mean->f()[ch] * scale;
                          const float* in = x.f() + (b * c + ch) * plane;
                          float* dst = out.f() + (b * c + ch) * plane;
                          for (std::int64_t k = 0; k < plane; ++k) dst[k] = in[k] * scale + shift;
                      }
                  });
    ctx.setOutput(0, std::move(out));
}

enum class Red { sum, mean, max, min, prod, sumSquare, l2, logSumExp };

// Folds every input element into a double accumulator chosen by its kept coordinates, then
// converts the accumulators to the output type. Without axes everything collapses to one value; a
// list that is present but empty reduces nothing.
template <Red op>
void reduce(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    const auto rank = x.rank();
    std::vector<bool> reduced(rank, false);
    if (auto axes = ctx.optionalIntList("axes")) {
        for (auto a : *axes) reduced[static_cast<std::size_t>(ctx.axis(a, rank))] = true;
    } else {
        std::fill(reduced.begin(), reduced.end(), true);
    }
    const bool keep = ctx.boolScalar("keep_dims", false);
    std::vector<std::int64_t> outShape, outStrideOf(rank, 0);
    std::vector<std::int64_t> keptDims;
    for (std::size_t k = 0; k < rank; ++k) {
        if (!reduced[k]) {
            outShape.push_back(x.shape()[k]);
        } else if (keep) {
            outShape.push_back(1);
        }
    }
    {
        // Row-major strides over the kept axes only. Reduced axes keep stride 0, so positions
        // along them share an accumulator: for [2, 3, 4] reduced over axis 1 the strides are {4,
        // 0, 1}, and element [1, 2, 3] lands at 4 + 0 + 3 = 7.
        std::int64_t running = 1;
        for (std::size_t k = rank; k-- > 0;) {
            if (!reduced[k]) {
                outStrideOf[k] = running;
                running *= x.shape()[k];
            }
        }
    }
    const std::int64_t outCount = elementCount(outShape);
    // How many inputs fold into each output, which is the divisor for the mean.
    const std::int64_t perOut = outCount ? x.count() / outCount : 0;
    // Sum and product of nothing have the neutral results 0 and 1 and the mean becomes NaN, but an
    // extreme has no such value.
    if ((op == Red::max || op == Red::min) && perOut == 0 && outCount > 0) ctx.fail("cannot take the maximum or minimum of nothing");
    std::vector<double> acc(static_cast<std::size_t>(outCount), op == Red::max    ? -std::numeric_limits<double>::infinity()
                                                                : op == Red::min  ? std::numeric_limits<double>::infinity()
                                                                : op == Red::prod ? 1.0
                                                                                  : 0.0);
    std::vector<double> maxima;
    // The maxima must be complete before the main pass, because that pass subtracts them inside
    // exp to prevent overflow; hence a separate walk over the input.
    if constexpr (op == Red::logSumExp) {
        maxima.assign(static_cast<std::size_t>(outCount), -std::numeric_limits<double>::infinity());
        for (std::int64_t e = 0; e < x.count(); ++e) {
            std::int64_t rem = e, o = 0;
            for (std::size_t k = rank; k-- > 0;) {
                o += (rem % x.shape()[k]) * outStrideOf[k];
                rem /= x.shape()[k];
            }
            maxima[static_cast<std::size_t>(o)] = std::max(maxima[static_cast<std::size_t>(o)], x.number(e));
        }
    }
    for (std::int64_t e = 0; e < x.count(); ++e) {
        std::int64_t rem = e, o = 0;
        // Peels coordinates off the flat index, last axis first. This runs only if x has elements,
        // so no dimension is zero in the modulo.
        for (std::size_t k = rank; k-- > 0;) {
            o += (rem % x.shape()[k]) * outStrideOf[k];
            rem /= x.shape()[k];
        }
        const double v = x.number(e);
        double& a = acc[static_cast<std::size_t>(o)];
        // For max and min a NaN input compares false and leaves the accumulator as it was, while
        // sums and products turn NaN.
        if constexpr (op == Red::sum || op == Red::mean) a += v;
        else if constexpr (op == Red::max) a = std::max(a, v);
        else if constexpr (op == Red::min) a = std::min(a, v);
        else if constexpr (op == Red::prod) a *= v;
        else if constexpr (op == Red::sumSquare || op == Red::l2) a += v * v;
        else if constexpr (op == Red::logSumExp) a += std::exp(v - maxima[static_cast<std::size_t>(o)]);
    }
    // Mean, square sum, L2 norm and log-sum-exp yield f32 even for integer input.
    const bool intOut = x.isIntLike() && (op == Red::sum || op == Red::max || op == Red::min || op == Red::prod);
    Tensor out = Tensor::empty(intOut ? DType::i32 : DType::f32, outShape);
    for (std::int64_t o = 0; o < outCount; ++o) {
        double v = acc[static_cast<std::size_t>(o)];
        if constexpr (op == Red::mean) v = perOut ? v / static_cast<double>(perOut) : std::nan("");
        if constexpr (op == Red::l2) v = std::sqrt(v);
        if constexpr (op == Red::logSumExp) v = maxima[static_cast<std::size_t>(o)] + std::log(v);
        // Clamping comes before the cast because converting an out-of-range double to int32 is
        // undefined: a sum of 3000000000 is stored as 2147483647.
        if (intOut)
            out.i()[o] = static_cast<std::int32_t>(
                std::clamp<double>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
        else out.f()[o] = static_cast<float>(v);
    }
    ctx.setOutput(0, std::move(out));
}

// Scans each line along the axis and stores the position of its extreme as i32. Keeping or
// dropping the axis leaves the element count alone, so the same output offset fits both shapes.
template <bool isMax>
void argReduce(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    if (x.rank() == 0) ctx.fail("x needs at least one dimension");
    const auto axis = ctx.axis(ctx.intScalar("axis", -1), x.rank());
    const bool keep = ctx.boolScalar("keep_dims", false);
    const auto s = splitAt(x.shape(), axis);
    if (s.n == 0) ctx.fail("cannot reduce an empty axis");
    auto shape = x.shape();
    if (keep) shape[static_cast<std::size_t>(axis)] = 1;
    else shape.erase(shape.begin() + axis);
    Tensor out = Tensor::empty(DType::i32, shape);
    for (std::int64_t o = 0; o < s.outer; ++o)
        for (std::int64_t i = 0; i < s.inner; ++i) {
            // The first index wins on ties; NaN never wins.
            double best = isMax ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            std::int32_t index = 0;
            // Lets an element equal to the starting infinity be picked once. For a maximum over
            // {NaN, -inf}, the -inf at index 1 is chosen thanks to this flag; a line of NaN only
            // leaves index 0.
            bool found = false;
            for (std::int64_t k = 0; k < s.n; ++k) {
                const double v = x.number((o * s.n + k) * s.inner + i);
                if (isMax ? (v > best || (!found && v == best)) : (v < best || (!found && v == best))) {
                    best = v;
                    index = static_cast<std::int32_t>(k);
                    found = true;
                }
            }
            out.i()[o * s.inner + i] = index;
        }
    ctx.setOutput(0, std::move(out));
}

} // namespace

// Both softmax names and all reductions are instances of templates, so the variant is settled at
// compile time. The arg reductions take a single axis, not a list of axes, and so cannot share
// opt.
void registerNormalizationOps(OpTable& t) {
    t["softmax"] = {softmax<false>, {"x"}, {"axis"}};
    t["log_softmax"] = {softmax<true>, {"x"}, {"axis"}};
    t["layer_norm"] = {layerNorm, {"x"}, {"axes", "gamma", "beta", "epsilon"}};
    t["batch_norm"] = {batchNorm, {"x", "mean", "variance"}, {"gamma", "beta", "epsilon"}};
    const std::vector<std::string> opt{"axes", "keep_dims"};
    t["reduce_sum"] = {reduce<Red::sum>, {"x"}, opt};
    t["reduce_mean"] = {reduce<Red::mean>, {"x"}, opt};
    t["reduce_max"] = {reduce<Red::max>, {"x"}, opt};
    t["reduce_min"] = {reduce<Red::min>, {"x"}, opt};
    t["reduce_prod"] = {reduce<Red::prod>, {"x"}, opt};
    t["reduce_sum_square"] = {reduce<Red::sumSquare>, {"x"}, opt};
    t["reduce_l2_norm"] = {reduce<Red::l2>, {"x"}, opt};
    t["reduce_log_sum_exp"] = {reduce<Red::logSumExp>, {"x"}, opt};
    t["reduce_argmax"] = {argReduce<true>, {"x"}, {"axis", "keep_dims"}};
    t["reduce_argmin"] = {argReduce<false>, {"x"}, {"axis", "keep_dims"}};
}

} // namespace tolvek::ml::rt
