// Every operation of the runtime against a plain reference on random inputs.
#include "tests/platform/ml/MlTestSupport.h"

#include "platform/ml/Float16.h"
#include "platform/ml/KernelPath.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/PackedGemm.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace tolvek::ml::testing {
namespace {

// Runs small programs, mostly built around one operation, and compares the results with plain
// loops kept simple enough to check by eye. A test makes seeded random arrays, works out the
// expected values in double, declares the same operation through the Harness builder, runs it and
// hands both to expectClose with the expected shape. broadcastAt reads an operand as if stretched
// to the output shape, and the binary and matmul references rest on it. Tests that switch kernels
// change a setting outside the harness, so they must put it back before the next test runs.
double broadcastAt(const Array& a, const std::vector<std::int64_t>& outIndex) {
    const auto strides = stridesOf(a.shape);
    std::int64_t offset = 0;
    // Shapes line up at their last dimension. An operand of shape [3, 1] read at a three-part
    // index gets a shift of 1, which skips the leading index. The operand's rank must not exceed
    // the index length, or this unsigned difference wraps round.
    const std::size_t shift = outIndex.size() - a.shape.size();
    // A dimension of size 1 is repeated, so its index adds nothing. For shape [3, 1] at index (1,
    // 2, 3), the first dimension adds 2 and the second is skipped, giving offset 2. A scalar has
    // no dimensions, and its single value is read at offset 0.
    for (std::size_t k = 0; k < a.shape.size(); ++k)
        if (a.shape[k] != 1) offset += outIndex[k + shift] * strides[k];
    return a.values[static_cast<std::size_t>(offset)];
}

struct BinaryCase {
    const char* op;
    std::function<double(double, double)> reference;
    float lo;
};

TEST(MlOps, BinaryOperationsBroadcastLikeNumpy) {
    const std::vector<BinaryCase> cases{
        {"add", [](double a, double b) { return a + b; }, -1},
        {"sub", [](double a, double b) { return a - b; }, -1},
        {"mul", [](double a, double b) { return a * b; }, -1},
        {"real_div", [](double a, double b) { return a / b; }, 0.5f},
        {"maximum", [](double a, double b) { return std::max(a, b); }, -1},
        {"minimum", [](double a, double b) { return std::min(a, b); }, -1},
        {"pow", [](double a, double b) { return std::pow(a, b); }, 0.5f},
    };
    // The pairs cover equal shapes, one operand stretched in two dimensions, both operands
    // stretched at once, and a scalar.
    const std::vector<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> shapes{
        {{2, 3, 4}, {2, 3, 4}}, {{2, 3, 4}, {3, 1}}, {{1, 4}, {2, 3, 1}}, {{2, 3, 4}, {}}};
    for (const auto& c : cases) {
        for (const auto& [sx, sy] : shapes) {
            SCOPED_TRACE(std::string(c.op) + " " + shapeText(sx) + " " + shapeText(sy));
            Harness h;
            Array x = randomArray(sx, 1, c.lo, 2.0f), y = randomArray(sy, 2, c.lo, 2.0f);
            std::vector<std::int64_t> out(std::max(sx.size(), sy.size()));
            // Works out the broadcast shape from the right, treating absent leading dimensions as
            // 1. For [1, 4] and [2, 3, 1] the pairs are (1, 2), (1, 3) and (4, 1), so the result
            // is [2, 3, 4]. The comparison comes before the subtraction so that the unsigned index
            // cannot wrap.
            for (std::size_t k = 0; k < out.size(); ++k) {
                const std::int64_t a = k + sx.size() >= out.size() ? sx[k + sx.size() - out.size()] : 1;
                const std::int64_t b = k + sy.size() >= out.size() ? sy[k + sy.size() - out.size()] : 1;
                out[k] = std::max(a, b);
            }
            Var v = h.b.op(c.op, {{"x", h.input("x", x)}, {"y", h.input("y", y)}}, OutType{ScalarType::fp32, out}, "out");
            h.b.output(v);
            std::vector<double> want;
            // Walks the output in row-major order, the order in which the expected values are
            // handed over, and reads both operands at the same output index.
            for (std::int64_t e = 0; e < product(out); ++e) {
                auto idx = unravel(e, out);
                want.push_back(c.reference(broadcastAt(x, idx), broadcastAt(y, idx)));
            }
            expectClose(h.run().at("out"), out, want);
        }
    }
}

TEST(MlOps, UnaryOperationsMatchTheirFormulas) {
    // The last field is the lower end of the random input, whose upper end is 3. It is 0.1 for
    // log, sqrt and rsqrt, which need positive input, and negative elsewhere so that both signs
    // are tried. The gelu reference is the exact form with erf, not the tanh approximation.
    const std::vector<std::tuple<const char*, std::function<double(double)>, float>> cases{
        {"relu", [](double v) { return std::max(v, 0.0); }, -2},
        {"silu", [](double v) { return v / (1 + std::exp(-v)); }, -4},
        {"sigmoid", [](double v) { return 1 / (1 + std::exp(-v)); }, -4},
        {"tanh", [](double v) { return std::tanh(v); }, -3},
        {"exp", [](double v) { return std::exp(v); }, -3},
        {"log", [](double v) { return std::log(v); }, 0.1f},
        {"sqrt", [](double v) { return std::sqrt(v); }, 0.1f},
        {"rsqrt", [](double v) { return 1 / std::sqrt(v); }, 0.1f},
        {"abs", [](double v) { return std::fabs(v); }, -2},
        {"square", [](double v) { return v * v; }, -2},
        {"erf", [](double v) { return std::erf(v); }, -2},
        {"gelu", [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }, -3},
    };
    for (const auto& [op, reference, lo] : cases) {
        SCOPED_TRACE(op);
        Harness h;
        Array x = randomArray({3, 7}, 3, lo, 3.0f);
        h.b.output(h.b.op(op, {{"x", h.input("x", x)}}, OutType{ScalarType::fp32, x.shape}, "out"));
        std::vector<double> want;
        for (float v : x.values) want.push_back(reference(v));
        expectClose(h.run().at("out"), x.shape, want);
    }
}

// An elementwise result may be written over an operand the program no longer reads; any
// value still read later (by a later operation, through a view of its storage, as an output
// or as the caller's input) must keep its elements.
TEST(MlOps, ElementwiseResultsReuseOnlyOperandsNothingReadsAgain) {
    const std::vector<std::int64_t> shape{3, 7};
    const OutType f32{ScalarType::fp32, shape};
    // Puts an intermediate value between the caller's input and the operation under test. Such a
    // value belongs to the program, so its storage may be reused, unlike the input's.
    const auto plusOne = [&](Harness& h, const Var& x) { return h.b.op("add", {{"x", x}, {"y", h.b.scalar(1)}}, f32); };
    using Reference = std::function<double(double)>;
    struct Case {
        const char* name;
        // The builder must name its outputs out0, out1 and so on, because the check below looks
        // results up by those names, in step with the references.
        std::function<std::vector<Var>(Harness&, const Var&)> build; // the outputs, named out0, out1...
        std::vector<Reference> references;                           // per output, of the input's element
    };
    const std::vector<Case> cases{
        {"operand read last here",
         [&](Harness& h, const Var& x) {
             return std::vector{h.b.op("relu", {{"x", plusOne(h, x)}}, f32, "out0")};
         },
         {[](double v) { return std::max(v + 1, 0.0); }}},
        {"operand read again by a later operation",
         [&](Harness& h, const Var& x) {
             const Var t = plusOne(h, x);
             const Var u = h.b.op("relu", {{"x", t}}, f32);
             return std::vector{h.b.op("mul", {{"x", t}, {"y", u}}, f32, "out0")};
         },
         {[](double v) { return (v + 1) * std::max(v + 1, 0.0); }}},
        {"operand read twice by the operation",
         [&](Harness& h, const Var& x) {
             // Both operands are the same value, so both come to an end here. Writing in place
             // still works, because an element is read twice before the product replaces it.
             const Var t = plusOne(h, x);
             return std::vector{h.b.op("mul", {{"x", t}, {"y", t}}, f32, "out0")};
         },
         {[](double v) { return (v + 1) * (v + 1); }}},
        {"second operand read last here, first broadcast",
         [&](Harness& h, const Var& x) {
             // The first operand is a single number and cannot hold the result, so the second is
             // the candidate for reuse. The formula follows from 2 - (v + 1) = 1 - v, and also
             // shows that the operands keep their order.
             return std::vector{h.b.op("sub", {{"x", h.b.scalar(2)}, {"y", plusOne(h, x)}}, f32, "out0")};
         },
         {[](double v) { return 1 - v; }}},
        {"storage shared with a view read later",
         [&](Harness& h, const Var& x) {
             const Var t = plusOne(h, x);
             // The view has another name than t but may share its storage. If exp wrote over t
             // while the view is still to be read, the sum would be exp(v + 1) twice: for v = 0
             // about 5.44 instead of 1 + e, about 3.72.
             const Var view = h.b.op("reshape", {{"x", t}, {"shape", h.b.ints({7, 3})}}, OutType{ScalarType::fp32, {7, 3}});
             const Var e = h.b.op("exp", {{"x", t}}, f32);
             const Var back = h.b.op("reshape", {{"x", view}, {"shape", h.b.ints({3, 7})}}, f32);
             return std::vector{h.b.op("add", {{"x", back}, {"y", e}}, f32, "out0")};
         },
         {[](double v) { return v + 1 + std::exp(v + 1); }}},
        {"operand that is an output of the program",
         [&](Harness& h, const Var& x) {
             // t is read last by clip but is also a result of the program. Clipping in place would
             // spoil out0: for v = -2 it must be -1, not the clipped 0.
             const Var t = h.b.op("add", {{"x", x}, {"y", h.b.scalar(1)}}, f32, "out0");
             return std::vector{t, h.b.op("clip", {{"x", t}, {"alpha", h.b.scalar(0)}, {"beta", h.b.scalar(1)}}, f32, "out1")};
         },
         {[](double v) { return v + 1; }, [](double v) { return std::clamp(v + 1, 0.0, 1.0); }}},
        {"operand that is the caller's input",
         [&](Harness& h, const Var& x) {
             // The operation reads the caller's array directly. Reusing it would still give the
             // right output, so it takes the comparison of the input at the end of the loop to
             // notice.
             return std::vector{h.b.op("sigmoid", {{"x", x}}, f32, "out0")};
         },
         {[](double v) { return 1 / (1 + std::exp(-v)); }}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const Array x = randomArray(shape, 5, -2, 2);
        for (const auto& out : c.build(h, h.input("x", x))) h.b.output(out);
        const auto outputs = h.run();
        for (std::size_t k = 0; k < c.references.size(); ++k) {
            std::vector<double> want;
            for (float v : x.values) want.push_back(c.references[k](v));
            expectClose(outputs.at("out" + std::to_string(k)), shape, want);
        }
        // After the run the fed input must still hold its original numbers exactly, hence the
        // tolerance of 0. This is checked for each case, not just for the one that reads the input
        // directly.
        expectClose(h.feeds().at("x"), shape, std::vector<double>(x.values.begin(), x.values.end()), 0);
    }
}

TEST(MlOps, SoftmaxAndLogSoftmaxNormaliseAlongTheAxis) {
    for (const char* op : {"softmax", "log_softmax"}) {
        for (std::int32_t axis : {1, -1}) {
            SCOPED_TRACE(std::string(op) + " axis " + std::to_string(axis));
            Harness h;
            Array x = randomArray({2, 5, 3}, 4, -5, 5);
            h.b.output(h.b.op(op, {{"x", h.input("x", x)}, {"axis", h.b.integer(axis)}}, OutType{ScalarType::fp32, x.shape}, "out"));
            // The array has three dimensions, so axis -1 means dimension 2. The reference needs
            // the resolved number because it indexes with it.
            const int a = axis < 0 ? 2 : 1;
            std::vector<double> want(x.values.size());
            for (std::int64_t e = 0; e < product(x.shape); ++e) {
                auto idx = unravel(e, x.shape);
                double sum = 0;
                // Sums the exponentials of the elements that differ from this one just along the
                // chosen axis. The last stride is 1, which is why j[2] is added without a factor.
                for (std::int64_t k = 0; k < x.shape[static_cast<std::size_t>(a)]; ++k) {
                    auto j = idx;
                    j[static_cast<std::size_t>(a)] = k;
                    const auto s = stridesOf(x.shape);
                    sum += std::exp(x.values[static_cast<std::size_t>(j[0] * s[0] + j[1] * s[1] + j[2])]);
                }
                const double v = x.values[static_cast<std::size_t>(e)];
                // The logarithm of softmax is written as v - log(sum), which equals log(exp(v) /
                // sum) and avoids taking the logarithm of a very small quotient.
                want[static_cast<std::size_t>(e)] = std::string(op) == "softmax" ? std::exp(v) / sum : v - std::log(sum);
            }
            expectClose(h.run().at("out"), x.shape, want);
        }
    }
}

// The loops with a vector form (exp, sigmoid, silu, softmax, layer normalisation) on the wide
// kernels and on the plain loops, over rows shorter than, equal to and longer than one vector,
// with values out to where exp underflows and overflows in float.
TEST(MlOps, VectorisedLoopsMatchTheirFormulasOnEveryRowWidthAndKernel) {
    using Row = std::vector<double>;
    // References take a whole row, not a single number, because softmax and layer normalisation
    // mix the elements of a row.
    const std::vector<std::pair<const char*, std::function<Row(const Row&)>>> cases{
        {"exp",
         [](const Row& r) {
             Row o;
             for (double v : r) o.push_back(std::exp(v));
             return o;
         }},
        {"sigmoid",
         [](const Row& r) {
             Row o;
             for (double v : r) o.push_back(1 / (1 + std::exp(-v)));
             return o;
         }},
        {"silu",
         [](const Row& r) {
             Row o;
             for (double v : r) o.push_back(v / (1 + std::exp(-v)));
             return o;
         }},
        {"softmax",
         [](const Row& r) {
             // Subtracting the largest element leaves the quotients unchanged and makes the
             // largest exponential exactly 1, so the sum can neither overflow nor be zero.
             const double mx = *std::max_element(r.begin(), r.end());
             double sum = 0;
             for (double v : r) sum += std::exp(v - mx);
             Row o;
             for (double v : r) o.push_back(std::exp(v - mx) / sum);
             return o;
         }},
        {"layer_norm",
         [](const Row& r) {
             // No gamma or beta is passed, so the reference just centres and scales. The variance
             // divides by the full row length, and epsilon sits inside the root. A row of width 1
             // therefore has variance 0 and yields 0, not a division by zero.
             double mean = 0, var = 0;
             for (double v : r) mean += v / static_cast<double>(r.size());
             for (double v : r) var += (v - mean) * (v - mean) / static_cast<double>(r.size());
             Row o;
             for (double v : r) o.push_back((v - mean) / std::sqrt(var + 1e-5));
             return o;
         }},
    };
    // In float, exp(88.5) is about 2.7e38, just below the largest finite value, exp(-88) is
    // subnormal and exp(-104.5) rounds to 0. The two values of magnitude 20 reach where sigmoid is
    // almost flat.
    const std::vector<float> extremes{-104.5f, 88.5f, -88.0f, 20.0f, 0.0f, -20.0f};
    for (bool wide : {true, false}) {
        // The argument says whether to disable, so it is the opposite of wide. The setting
        // outlives the harness and is put back to false after the loops.
        disableWideKernels(!wide);
        // With 16 floats to a 512-bit vector, the widths give a row shorter than one vector,
        // exactly one, and two with 5 elements left over.
        for (std::int64_t width : {1, 16, 37}) {
            Array x = randomArray({3, width}, static_cast<std::uint64_t>(40 + width), -6, 6);
            // Steps of 7 spread the extremes through the array: at width 16 they land on elements
            // 0, 7, 14, 21, 28 and 35, which touches all three rows. The remainder keeps the index
            // inside the 3 elements of the narrowest array.
            for (std::size_t k = 0; k < extremes.size(); ++k) x.values[(k * 7) % x.values.size()] = extremes[k];
            for (const auto& [op, reference] : cases) {
                SCOPED_TRACE(std::string(op) + " width " + std::to_string(width) + (wide ? " wide kernels" : " plain loops"));
                Harness h;
                std::vector<Arg> args{{"x", h.input("x", x)}};
                // The argument lists differ by operation: softmax is told its axis, and layer_norm
                // its axes and the same epsilon as the reference uses. The others take x alone.
                if (std::string(op) == "softmax") args.emplace_back("axis", h.b.integer(-1));
                if (std::string(op) == "layer_norm")
                    args.emplace_back("axes", h.b.ints({-1})), args.emplace_back("epsilon", h.b.scalar(1e-5f));
                h.b.output(h.b.op(op, args, OutType{ScalarType::fp32, x.shape}, "out"));
                std::vector<double> want;
                // Rows are cut out and passed to the reference one by one, and the results are
                // appended in order, which gives the row-major layout that expectClose compares.
                for (std::int64_t r = 0; r < 3; ++r) {
                    const Row row(x.values.begin() + r * width, x.values.begin() + (r + 1) * width);
                    for (double v : reference(row)) want.push_back(v);
                }
                expectClose(h.run().at("out"), x.shape, want);
            }
        }
    }
    disableWideKernels(false);
}

// Multiplies by definition, one sum per output element, with broadcast batch dimensions. The
// output shape is returned through outShape, which callers need to declare the operation's result.
// Both operands need at least two dimensions.
std::vector<double> referenceMatmul(const Array& x, const Array& y, bool tx, bool ty, std::vector<std::int64_t>& outShape) {
    auto xs = x.shape, ys = y.shape;
    // A transpose flag swaps the roles of the last two dimensions: m is the row count of the
    // result and k the depth summed over. For x of shape [1, 4, 3] with tx set, m is 3 and k is 4.
    const std::int64_t m = tx ? xs.back() : xs[xs.size() - 2], k = tx ? xs[xs.size() - 2] : xs.back();
    const std::int64_t n = ty ? ys[ys.size() - 2] : ys.back();
    std::vector<std::int64_t> batch(std::max(xs.size(), ys.size()) - 2, 1);
    for (std::size_t d = 0; d < batch.size(); ++d) {
        // Counts batch dimensions from the right, so a missing one on the shorter operand counts
        // as 1. For [2, 2, 3, 4] and [2, 1, 5, 4] the batch is [2, 2], the size 1 stretching to 2.
        const std::size_t fromEnd = batch.size() - d;
        const std::int64_t a = xs.size() - 2 >= fromEnd ? xs[xs.size() - 2 - fromEnd] : 1;
        const std::int64_t b = ys.size() - 2 >= fromEnd ? ys[ys.size() - 2 - fromEnd] : 1;
        batch[d] = std::max(a, b);
    }
    outShape = batch;
    outShape.push_back(m);
    outShape.push_back(n);
    std::vector<double> out;
    for (std::int64_t e = 0; e < product(outShape); ++e) {
        auto idx = unravel(e, outShape);
        const std::int64_t i = idx[idx.size() - 2], j = idx.back();
        double sum = 0;
        for (std::int64_t p = 0; p < k; ++p) {
            // Both indices start as the output index to inherit its batch part, then their last
            // two places are replaced. broadcastAt drops leading dimensions an operand lacks and
            // ignores those of size 1.
            auto xi = idx, yi = idx;
            // Element (i, p) of the transposed x is stored at (p, i), so the flag swaps which
            // place gets the summation index. y follows the same rule with p and j.
            xi[xi.size() - 2] = tx ? p : i;
            xi.back() = tx ? i : p;
            yi[yi.size() - 2] = ty ? j : p;
            yi.back() = ty ? p : j;
            sum += broadcastAt(x, xi) * broadcastAt(y, yi);
        }
        out.push_back(sum);
    }
    return out;
}

TEST(MlOps, MatmulHandlesBatchesBroadcastAndTransposes) {
    // The two shapes are given as stored, before any transpose, so a case with ty set lists the
    // depth of y last.
    struct Case {
        std::vector<std::int64_t> xs, ys;
        bool tx, ty;
    };
    const std::vector<Case> cases{
        {{3, 4}, {4, 5}, false, false},
        {{2, 3, 4}, {4, 5}, false, false},
        {{2, 3, 4}, {2, 5, 4}, false, true},
        {{1, 4, 3}, {2, 4, 5}, true, false},
        {{2, 2, 3, 4}, {2, 1, 5, 4}, false, true},
        // Attention-sized: enough rows for the product kernel, partial panels and row blocks.
        {{2, 3, 13, 40}, {2, 3, 37, 40}, false, true},
        {{2, 3, 13, 37}, {2, 3, 37, 40}, false, false},
        {{3, 9, 20}, {20, 33}, false, false},
        {{2, 9, 20}, {1, 33, 20}, false, true},
    };
    // A lambda called on the spot pairs each case with both kernel settings, which keeps the test
    // body one loop deep. The vector it returns lives until the loop ends, so the references c and
    // wide stay valid.
    for (const auto& [c, wide] : [&] {
             std::vector<std::pair<Case, bool>> runs;
             for (const auto& c : cases)
                 for (bool wide : {true, false}) runs.emplace_back(c, wide);
             return runs;
         }()) {
        SCOPED_TRACE(shapeText(c.xs) + " x " + shapeText(c.ys) + (wide ? " wide kernels" : " blas"));
        disableWideKernels(!wide);
        Harness h;
        Array x = randomArray(c.xs, 5), y = randomArray(c.ys, 6);
        std::vector<std::int64_t> outShape;
        // Has to run before the operation is declared, since it fills in outShape.
        auto want = referenceMatmul(x, y, c.tx, c.ty, outShape);
        h.b.output(h.b.op(
            "matmul",
            {{"x", h.input("x", x)}, {"y", h.input("y", y)}, {"transpose_x", h.b.boolean(c.tx)}, {"transpose_y", h.b.boolean(c.ty)}},
            OutType{ScalarType::fp32, outShape}, "out"));
        expectClose(h.run().at("out"), outShape, want);
        // Restores the default before the next round or test, which would otherwise run on
        // whichever kernels this round chose.
        disableWideKernels(false);
    }
}

// Weight values each storage holds exactly (up to the int8 scale's rounding): multiples of a
// row's scale with the row's extreme present, or levels of a 16-entry table spanning the range.
std::vector<float> representable(WeightStorage storage, std::int64_t rows, std::int64_t cols, std::uint64_t seed) {
    // The returned weights are the ones the reference uses, so they must survive compression
    // unchanged. Otherwise the tests would measure storage error and not the kernels. Storages
    // without a rule below keep the plain random values.
    modelgen::Random random(seed);
    std::vector<float> w(static_cast<std::size_t>(rows * cols));
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) {
            float& v = w[static_cast<std::size_t>(r * cols + c)];
            v = random.uniform(-1.0f, 1.0f);
            // Going to half and back leaves a float that half precision holds exactly, so storing
            // it as fp16 loses nothing more.
            if (storage == WeightStorage::fp16) v = halfToFloat(floatToHalf(v));
            if (storage == WeightStorage::int8) {
                // The scale differs between neighbouring rows so that applying the wrong row's
                // scale shows. Row 0 has 1/635 and reaches 127/635 = 0.2, row 4 has 5/635 and
                // reaches 1, and row 5 starts over.
                const float scale = static_cast<float>(r % 5 + 1) / 635.0f; // rows reach 0.2 to 1
                // The first column gets the full 127 steps, so the row's largest magnitude divided
                // by 127 gives back the scale. The other entries are whole numbers of steps
                // between -127 and 127.
                v = c == 0 ? 127.0f * scale : std::nearbyint(v * 127.0f) * scale;
            }
            // Maps [-1, 1] to 0 to 15, rounds and maps back, which leaves 16 evenly spaced levels.
            // For example 0.3 gives 9.75, rounds to level 10 and becomes 0.3333.
            if (storage == WeightStorage::palettized4) v = -1.0f + std::nearbyint((v + 1.0f) * 7.5f) / 7.5f;
        }
    // Places both ends of the range so that a table built from the smallest and largest value has
    // the same 16 levels. The remainder keeps the second index valid when there is a single
    // weight.
    if (storage == WeightStorage::palettized4) w[0] = -1.0f, w[1 % w.size()] = 1.0f;
    return w;
}

TEST(MlOps, LinearAndConstantMatmulApplyTheWeightOnEveryKernelPath) {
    // The three ways a program can apply a constant weight: the linear operation, matmul with the
    // weight stored as depth by columns, and matmul with it stored as columns by depth plus a
    // transpose flag.
    enum class Form { linear, matmul, matmulTransposed };
    struct Case {
        std::vector<std::int64_t> x;
        std::int64_t n;
        WeightStorage storage;
        Form form = Form::linear;
    };
    // Small and large shapes: partial row blocks and column panels, depth beyond one pass.
    // One row; large enough to be split over threads, with a partial last panel and row block.
    const std::vector<Case> cases{{{2, 3, 6}, 5, WeightStorage::fp32},
                                  {{2, 3, 6}, 5, WeightStorage::literal},
                                  {{1, 25, 600}, 70, WeightStorage::fp16},
                                  {{1, 1, 33}, 17, WeightStorage::fp32},
                                  {{1, 61, 300}, 330, WeightStorage::fp32},
                                  {{1, 61, 300}, 130, WeightStorage::int8},
                                  {{3, 37}, 19, WeightStorage::palettized4},
                                  {{2, 9, 40}, 33, WeightStorage::int8, Form::matmul},
                                  {{4, 40}, 33, WeightStorage::fp16, Form::matmulTransposed},
                                  {{1, 17, 513}, 3, WeightStorage::palettized4, Form::matmul},
                                  {{5}, 7, WeightStorage::int8, Form::matmul}};
    // Runs the whole table on each named path, so that one set of expected values checks them all.
    const std::pair<KernelPath, const char*> paths[] = {
        {KernelPath::avx512, "avx512"}, {KernelPath::avx2, "avx2"}, {KernelPath::scalar, "scalar"}, {KernelPath::blas, "blas"}};
    for (const auto& c : cases)
        for (const auto& [path, pathName] : paths)
            for (auto precision : {MLProductPrecision::float32Activations, MLProductPrecision::expandedWeights}) {
                SCOPED_TRACE(shapeText(c.x) + " n " + std::to_string(c.n) + " form " + std::to_string(static_cast<int>(c.form)) +
                             " storage " + std::to_string(static_cast<int>(c.storage)) + " on " + pathName +
                             (precision == MLProductPrecision::expandedWeights ? " expanded" : ""));
                // Set before the model is loaded, so that loading and predicting both happen under
                // the chosen path. The setting outlives the harness, and the end of the round
                // returns it to automatic.
                forceKernelPath(path);
                Harness h;
                // Leading dimensions are flattened into rows: [2, 3, 6] gives depth 6 and 36 / 6 =
                // 6 rows. A plain vector such as [5] counts as one row.
                const std::int64_t k = c.x.back(), rows = product(c.x) / k;
                Array x = randomArray(c.x, 7), bias = randomArray({c.n}, 9);
                // W [n, k], what the product applies; a matmul's y is Wᵀ [k, n] (stored row by row,
                // so its int8 scales run along W's depth) or, transposed, W itself.
                const bool columnsStored = c.form == Form::matmul;
                // The shape passed here is the stored one, because representable works along
                // stored rows. In the untransposed matmul a stored row belongs to one depth
                // position, in the other forms to one output column.
                const auto stored = columnsStored ? representable(c.storage, k, c.n, 8) : representable(c.storage, c.n, k, 8);
                std::vector<float> w(stored.size());
                // Brings both layouts to columns by depth, so one reference loop serves the three
                // forms. With k = 40 and n = 33, entry (2, 3) goes to w[83] and comes from
                // stored[101] when the columns lie along stored rows.
                for (std::int64_t col = 0; col < c.n; ++col)
                    for (std::int64_t p = 0; p < k; ++p)
                        w[static_cast<std::size_t>(col * k + p)] =
                            stored[static_cast<std::size_t>(columnsStored ? p * c.n + col : col * k + p)];
                auto outShape = c.x;
                outShape.back() = c.n;
                if (c.form == Form::linear) {
                    Var wv = h.b.constant(stored, {c.n, k}, c.storage);
                    // The bias follows the weight into literal storage, so that case runs with no
                    // weight or bias kept in the other storages. Compressed weights keep an fp32
                    // bias.
                    Var bv =
                        h.b.constant(bias.values, bias.shape, c.storage == WeightStorage::literal ? c.storage : WeightStorage::fp32);
                    h.b.output(h.b.op("linear", {{"x", h.input("x", x)}, {"weight", wv}, {"bias", bv}},
                                      OutType{ScalarType::fp32, outShape}, "out"));
                } else {
                    // The constant is declared with its stored shape, [k, n] or [n, k], and
                    // transpose_y below is set exactly when it is [n, k], so both describe the
                    // same product.
                    Var yv = h.b.constant(
                        stored, columnsStored ? std::vector<std::int64_t>{k, c.n} : std::vector<std::int64_t>{c.n, k}, c.storage);
                    Var out = h.b.op("matmul",
                                     {{"x", h.input("x", x)},
                                      {"y", yv},
                                      {"transpose_x", h.b.boolean(false)},
                                      {"transpose_y", h.b.boolean(!columnsStored)}},
                                     OutType{ScalarType::fp32, outShape});
                    // The bias added by an ordinary operation, so every form checks the same sums.
                    h.b.output(h.b.op("add", {{"x", out}, {"y", h.b.constant(bias.values, bias.shape)}},
                                      OutType{ScalarType::fp32, outShape}, "out"));
                }
                std::vector<double> want;
                for (std::int64_t r = 0; r < rows; ++r)
                    for (std::int64_t n = 0; n < c.n; ++n) {
                        // Starts from the bias and adds the product over the depth, in double,
                        // with w in the common columns by depth layout.
                        double sum = bias.values[static_cast<std::size_t>(n)];
                        for (std::int64_t p = 0; p < k; ++p)
                            sum += static_cast<double>(x.values[static_cast<std::size_t>(r * k + p)]) *
                                   w[static_cast<std::size_t>(n * k + p)];
                        want.push_back(sum);
                    }
                // Loads by hand instead of through the harness, since the product precision is
                // part of the configuration that a model is loaded with.
                auto model = MLModel::load(h.writeBundle(), [&] {
                    MLModelConfiguration configuration;
                    configuration.productPrecision = precision;
                    return configuration;
                }());
                auto result = model->prediction(MLDictionaryFeatureProvider::of(h.feeds()));
                expectClose(*result->featureValue("out")->multiArrayValue(), outShape, want, 2e-5);
                forceKernelPath(KernelPath::automatic);
            }
}

// One convolution. xs is batch, channels and spatial sizes; ws is output channels, input channels
// per group and kernel sizes. strides and dilations have one entry per spatial dimension, and pad
// a begin and end pair per dimension, which is read just when padType is custom.
struct ConvCase {
    std::string name;
    std::vector<std::int64_t> xs, ws;
    std::vector<std::int32_t> strides, dilations, pad;
    std::string padType;
    std::int32_t groups;
};

// Naive convolution with explicit begin/end padding per spatial dimension.
std::vector<double> referenceConv(const Array& x, const Array& w, const Array& bias, const std::vector<std::int64_t>& strides,
                                  const std::vector<std::int64_t>& dil, const std::vector<std::int64_t>& padBegin,
                                  const std::vector<std::int64_t>& padEnd, std::int64_t groups, std::vector<std::int64_t>& outShape) {
    const std::size_t sp = x.shape.size() - 2;
    outShape = {x.shape[0], w.shape[0]};
    // The dilated kernel spans dil * (k - 1) + 1 positions, and the output counts how often it
    // fits. For length 17 with padding 3 and 1, kernel 3, dilation 2 and stride 2 that is (21 - 4
    // - 1) / 2 + 1 = 9.
    for (std::size_t d = 0; d < sp; ++d)
        outShape.push_back((x.shape[2 + d] + padBegin[d] + padEnd[d] - dil[d] * (w.shape[2 + d] - 1) - 1) / strides[d] + 1);
    // Channels per group on either side. With 4 inputs, 6 outputs and 2 groups these are 2 and 3,
    // so output channel 4 is in group 1 and reads input channels 2 and 3. The output channel count
    // must be divisible by groups.
    const std::int64_t cinG = w.shape[1], coutG = w.shape[0] / groups;
    const auto xsS = stridesOf(x.shape), wsS = stridesOf(w.shape);
    std::vector<double> out;
    for (std::int64_t e = 0; e < product(outShape); ++e) {
        auto idx = unravel(e, outShape);
        const std::int64_t b = idx[0], co = idx[1], g = co / coutG;
        double sum = bias.values[static_cast<std::size_t>(co)];
        std::vector<std::int64_t> kshape(w.shape.begin() + 2, w.shape.end());
        for (std::int64_t ci = 0; ci < cinG; ++ci)
            for (std::int64_t ke = 0; ke < product(kshape); ++ke) {
                auto kidx = unravel(ke, kshape);
                // Starts at the right batch and channel; the spatial part is added below. The
                // weight needs no group offset for its input channel, because its second dimension
                // already counts within the group.
                std::int64_t xoff = b * xsS[0] + (g * cinG + ci) * xsS[1];
                bool inside = true;
                for (std::size_t d = 0; d < sp; ++d) {
                    // Position in the unpadded input: the first kernel element of the first
                    // output, with 3 elements of padding before, falls on -3. Padding counts as
                    // zero, so positions outside the input are left out of the sum.
                    const std::int64_t pos = idx[2 + d] * strides[d] - padBegin[d] + kidx[d] * dil[d];
                    if (pos < 0 || pos >= x.shape[2 + d]) inside = false;
                    xoff += pos * xsS[2 + d];
                }
                // Must come before the input is read. The offset goes on being added up for
                // outside positions and may point anywhere, so it is valid just when all positions
                // lie inside.
                if (!inside) continue;
                std::int64_t woff = co * wsS[0] + ci * wsS[1];
                for (std::size_t d = 0; d < sp; ++d) woff += kidx[d] * wsS[2 + d];
                sum += x.values[static_cast<std::size_t>(xoff)] * w.values[static_cast<std::size_t>(woff)];
            }
        out.push_back(sum);
    }
    return out;
}

// Each case runs with the weight as a constant (a prepared product when one group gives few
// output positions) and as an input (the general product).
TEST(MlOps, ConvolutionCoversOneAndTwoDimensionsGroupsStridesAndPadding) {
    const std::vector<ConvCase> cases{
        {"1-D same", {2, 3, 11}, {4, 3, 3}, {1}, {1}, {}, "same", 1},
        {"1-D, more positions than the prepared product takes", {1, 3, 100}, {4, 3, 3}, {1}, {1}, {}, "same", 1},
        {"1-D strided dilated custom", {1, 4, 17}, {6, 2, 3}, {2}, {2}, {3, 1}, "custom", 2},
        {"1-D depthwise", {1, 5, 12}, {5, 1, 9}, {1}, {1}, {4, 4}, "custom", 5},
        {"1-D depthwise, rows past one vector", {1, 3, 40}, {3, 1, 9}, {1}, {1}, {4, 4}, "custom", 3},
        {"2-D valid", {1, 2, 7, 6}, {3, 2, 3, 2}, {1, 1}, {1, 1}, {}, "valid", 1},
        {"2-D strided padded", {2, 1, 9, 8}, {4, 1, 3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}, "custom", 1},
        {"2-D depthwise strided", {1, 4, 9, 8}, {4, 1, 3, 3}, {2, 2}, {1, 1}, {1, 1, 1, 1}, "custom", 4},
        {"2-D grouped same", {1, 6, 5, 5}, {4, 3, 3, 3}, {2, 1}, {1, 1}, {}, "same", 2},
        {"2-D pointwise", {1, 8, 3, 4}, {5, 8, 1, 1}, {1, 1}, {1, 1}, {}, "valid", 1},
    };
    for (const auto& c : cases) {
        // The expected values are worked out the same way both times, so the constant and the fed
        // weight must agree with one reference.
        for (const bool weightAsInput : {false, true}) {
            SCOPED_TRACE(c.name + (weightAsInput ? ", weight as input" : ", constant weight"));
            Harness h;
            Array x = randomArray(c.xs, 10), w = randomArray(c.ws, 11), bias = randomArray({c.ws[0]}, 12);
            const std::size_t sp = c.xs.size() - 2;
            std::vector<std::int64_t> strides(c.strides.begin(), c.strides.end()), dil(c.dilations.begin(), c.dilations.end());
            std::vector<std::int64_t> pb(sp, 0), pe(sp, 0);
            for (std::size_t d = 0; d < sp; ++d) {
                // pad alternates begin and end for each spatial dimension, so dimension d uses
                // entries 2d and 2d + 1. With valid padding both stay at zero.
                if (c.padType == "custom") pb[d] = c.pad[2 * d], pe[d] = c.pad[2 * d + 1];
                if (c.padType == "same") {
                    // Same padding makes the output the input length divided by the stride,
                    // rounded up, and then adds what that needs. For length 5, kernel 3 and stride
                    // 2 the output is 3 and the total is 2 * 2 + 2 + 1 - 5 = 2, one on either
                    // side.
                    const std::int64_t in = c.xs[2 + d], k = c.ws[2 + d], outN = (in + strides[d] - 1) / strides[d];
                    // The total is held at zero, since with a stride wider than the kernel the
                    // formula can go negative. When it is odd, the next line gives the extra
                    // element to the end.
                    const std::int64_t total = std::max<std::int64_t>((outN - 1) * strides[d] + (k - 1) * dil[d] + 1 - in, 0);
                    pb[d] = total / 2, pe[d] = total - total / 2;
                }
            }
            std::vector<std::int64_t> outShape;
            auto want = referenceConv(x, w, bias, strides, dil, pb, pe, c.groups, outShape);
            // Fed as an input, the weight is unknown until prediction, so nothing can be prepared
            // from it at load.
            const Var weight = weightAsInput ? h.input("w", w) : h.b.constant(w.values, w.shape);
            std::vector<Arg> args{{"x", h.input("x", x)},
                                  {"weight", weight},
                                  {"bias", h.b.constant(bias.values, bias.shape)},
                                  {"strides", h.b.ints(c.strides)},
                                  {"dilations", h.b.ints(c.dilations)},
                                  {"pad_type", h.b.string(c.padType)},
                                  {"groups", h.b.integer(c.groups)}};
            // The pad argument is passed for custom padding alone; for same and valid the runtime
            // has to work out the amounts itself, which the reference then checks.
            if (c.padType == "custom") args.emplace_back("pad", h.b.ints(c.pad));
            h.b.output(h.b.op("conv", args, OutType{ScalarType::fp32, outShape}, "out"));
            expectClose(h.run().at("out"), outShape, want);
        }
    }
}

TEST(MlOps, LayerNormAndBatchNormNormalise) {
    {
        Harness h;
        // gamma and beta have one entry per position of the normalised last dimension, so the six
        // rows share them.
        Array x = randomArray({2, 3, 8}, 13, -3, 3), g = randomArray({8}, 14), b = randomArray({8}, 15);
        h.b.output(h.b.op("layer_norm",
                          {{"x", h.input("x", x)},
                           {"axes", h.b.ints({-1})},
                           {"gamma", h.b.constant(g.values, g.shape)},
                           {"beta", h.b.constant(b.values, b.shape)},
                           {"epsilon", h.b.scalar(1e-5f)}},
                          OutType{ScalarType::fp32, x.shape}, "out"));
        std::vector<double> want;
        for (int r = 0; r < 6; ++r) {
            double mean = 0, var = 0;
            for (int k = 0; k < 8; ++k) mean += x.values[static_cast<std::size_t>(r * 8 + k)] / 8.0;
            // The variance divides by 8, the full row length, not by 7. Epsilon is added to it
            // before the root is taken.
            for (int k = 0; k < 8; ++k) var += std::pow(x.values[static_cast<std::size_t>(r * 8 + k)] - mean, 2) / 8.0;
            for (int k = 0; k < 8; ++k)
                want.push_back((x.values[static_cast<std::size_t>(r * 8 + k)] - mean) / std::sqrt(var + 1e-5) *
                                   g.values[static_cast<std::size_t>(k)] +
                               b.values[static_cast<std::size_t>(k)]);
        }
        expectClose(h.run().at("out"), x.shape, want);
    }
    {
        Harness h;
        // The variances are drawn from 0.5 to 2, so their roots exist and the quotients stay
        // moderate. Mean and variance are given as constants, so unlike layer normalisation
        // nothing is estimated from x.
        Array x = randomArray({2, 3, 5}, 16), mean = randomArray({3}, 17), var = randomArray({3}, 18, 0.5f, 2.0f);
        Array g = randomArray({3}, 19), b = randomArray({3}, 20);
        h.b.output(h.b.op("batch_norm",
                          {{"x", h.input("x", x)},
                           {"mean", h.b.constant(mean.values, {3})},
                           {"variance", h.b.constant(var.values, {3})},
                           {"gamma", h.b.constant(g.values, {3})},
                           {"beta", h.b.constant(b.values, {3})},
                           {"epsilon", h.b.scalar(1e-3f)}},
                          OutType{ScalarType::fp32, x.shape}, "out"));
        std::vector<double> want;
        for (std::int64_t e = 0; e < 30; ++e) {
            // Finds the channel of a flat index: there are 5 positions per channel and 3 channels
            // per batch entry. Element 17 gives 17 / 5 = 3 and 3 % 3 = 0, the first channel of the
            // second batch entry.
            const auto c = static_cast<std::size_t>((e / 5) % 3);
            want.push_back((x.values[static_cast<std::size_t>(e)] - mean.values[c]) / std::sqrt(var.values[c] + 1e-3) * g.values[c] +
                           b.values[c]);
        }
        expectClose(h.run().at("out"), x.shape, want);
    }
}

TEST(MlOps, ReductionsAndArgmax) {
    Array x = randomArray({2, 3, 4}, 21);
    x.values[5] = x.values[6] = 5.0f; // a tie in row (0, 1): the first index wins
    struct Case {
        const char* op;
        std::vector<std::int32_t> axes;
        bool keep;
    };
    for (const Case& c : std::vector<Case>{{"reduce_sum", {1}, false},
                                           {"reduce_mean", {0, 2}, true},
                                           {"reduce_max", {-1}, false},
                                           {"reduce_min", {1, 2}, false},
                                           {"reduce_sum_square", {0}, true}}) {
        SCOPED_TRACE(c.op);
        // Marks the reduced dimensions, turning a negative axis into its position from the end: -1
        // becomes 2.
        std::vector<bool> reduced(3, false);
        for (auto a : c.axes) reduced[static_cast<std::size_t>(a < 0 ? a + 3 : a)] = true;
        // outShape is what the operation must report, flatShape just the dimensions that remain.
        // Dimensions kept as 1 change neither the number nor the order of elements, so the
        // reference works with the flat one. Reducing axes 0 and 2 gives [1, 3, 1] and [3].
        std::vector<std::int64_t> outShape, flatShape;
        for (std::size_t k = 0; k < 3; ++k) {
            if (!reduced[k]) outShape.push_back(x.shape[k]), flatShape.push_back(x.shape[k]);
            else if (c.keep) outShape.push_back(1);
        }
        // Starts a maximum far below and a minimum far above the data, so that the first element
        // replaces it; the sums start at zero.
        std::vector<double> want(static_cast<std::size_t>(product(flatShape)), std::string(c.op) == "reduce_max"   ? -1e9
                                                                               : std::string(c.op) == "reduce_min" ? 1e9
                                                                                                                   : 0.0);
        std::vector<int> counts(want.size(), 0);
        for (std::int64_t e = 0; e < 24; ++e) {
            auto idx = unravel(e, x.shape);
            // Builds the row-major index over the remaining dimensions. With axis 1 reduced,
            // element (1, 2, 3) goes to 1 * 4 + 3 = 7.
            std::int64_t o = 0;
            for (std::size_t k = 0; k < 3; ++k)
                if (!reduced[k]) o = o * x.shape[k] + idx[k];
            const double v = x.values[static_cast<std::size_t>(e)];
            double& a = want[static_cast<std::size_t>(o)];
            const std::string op = c.op;
            if (op == "reduce_max") a = std::max(a, v);
            else if (op == "reduce_min") a = std::min(a, v);
            else if (op == "reduce_sum_square") a += v * v;
            else a += v;
            ++counts[static_cast<std::size_t>(o)];
        }
        // The mean is added up as a sum and divided by the number of elements that reached each
        // result, here 2 * 4 = 8.
        if (std::string(c.op) == "reduce_mean")
            for (std::size_t k = 0; k < want.size(); ++k) want[k] /= counts[k];
        Harness h;
        h.b.output(h.b.op(c.op, {{"x", h.input("x", x)}, {"axes", h.b.ints(c.axes)}, {"keep_dims", h.b.boolean(c.keep)}},
                          OutType{ScalarType::fp32, outShape}, "out"));
        expectClose(h.run().at("out"), outShape, want);
    }
    Harness h;
    h.b.output(
        h.b.op("reduce_argmax", {{"x", h.input("x", x)}, {"axis", h.b.integer(-1)}}, OutType{ScalarType::int32, {2, 3}}, "out"));
    std::vector<double> want;
    for (int r = 0; r < 6; ++r) {
        // The strict comparison keeps the earlier index when values are equal, which is the rule
        // for the tie planted above.
        int best = 0;
        for (int k = 1; k < 4; ++k)
            if (x.values[static_cast<std::size_t>(r * 4 + k)] > x.values[static_cast<std::size_t>(r * 4 + best)]) best = k;
        want.push_back(best);
    }
    // Checks the reference itself: row 1 holds the tie between indices 1 and 2, so a reference
    // that picked the later one would be caught here.
    EXPECT_EQ(want[1], 1);
    expectClose(h.run().at("out"), {2, 3}, want);
}

TEST(MlOps, ShapeOperationsMoveElementsWhereNumpyWould) {
    Array x = randomArray({2, 3, 4}, 22);
    // Reads the source array by index, with strides 12, 4 and 1 for the shape [2, 3, 4].
    // References below map an output index back to the source element.
    auto at = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
        return static_cast<double>(x.values[static_cast<std::size_t>(i * 12 + j * 4 + k)]);
    };
    // One way of moving elements: build adds the operation, shape is the expected result shape,
    // and reference gives the value expected at an output index.
    struct Case {
        std::string name;
        std::function<Var(Harness&, const Var&)> build;
        std::vector<std::int64_t> shape;
        std::function<double(const std::vector<std::int64_t>&)> reference;
    };
    const std::vector<Case> cases{
        {"reshape",
         [](Harness& h, const Var& v) {
             // The -1 is filled in from the element count: 24 elements in 4 rows leave 6 columns.
             return h.b.op("reshape", {{"x", v}, {"shape", h.b.ints({4, -1})}}, OutType{ScalarType::fp32, {4, 6}});
         },
         {4, 6},
         [&](const auto& i) { return x.values[static_cast<std::size_t>(i[0] * 6 + i[1])]; }},
        {"transpose",
         [](Harness& h, const Var& v) {
             // Output dimension d takes input dimension perm[d]. The output index is thus (k, i,
             // j), and the reference puts its parts back into the order (i, j, k).
             return h.b.op("transpose", {{"x", v}, {"perm", h.b.ints({2, 0, 1})}}, OutType{ScalarType::fp32, {4, 2, 3}});
         },
         {4, 2, 3},
         [&](const auto& i) { return at(i[1], i[2], i[0]); }},
        {"slice_by_index",
         [](Harness& h, const Var& v) {
             // The middle dimension runs backwards from 2. Its end of -4 becomes -4 + 3 = -1, one
             // before the first element, so indices 2, 1 and 0 are all taken. The last dimension
             // takes 0 and 2.
             return h.b.op("slice_by_index",
                           {{"x", v}, {"begin", h.b.ints({1, 2, 0})}, {"end", h.b.ints({2, -4, 4})}, {"stride", h.b.ints({1, -1, 2})}},
                           OutType{ScalarType::fp32, {1, 3, 2}});
         },
         {1, 3, 2},
         [&](const auto& i) { return at(1 + i[0], 2 - i[1], 2 * i[2]); }},
        {"slice_by_size",
         [](Harness& h, const Var& v) {
             // A size of -1 takes everything from begin to the end of that dimension, here both
             // entries of the first.
             return h.b.op("slice_by_size", {{"x", v}, {"begin", h.b.ints({0, 1, 1})}, {"size", h.b.ints({-1, 2, 3})}},
                           OutType{ScalarType::fp32, {2, 2, 3}});
         },
         {2, 2, 3},
         [&](const auto& i) { return at(i[0], i[1] + 1, i[2] + 1); }},
        {"concat",
         [](Harness& h, const Var& v) {
             return h.b.op("concat", {{"values", std::vector<Var>{v, v}}, {"axis", h.b.integer(1)}},
                           OutType{ScalarType::fp32, {2, 6, 4}});
         },
         {2, 6, 4},
         [&](const auto& i) { return at(i[0], i[1] % 3, i[2]); }},
        {"gather",
         [](Harness& h, const Var& v) {
             // Constant indices may be negative and count from the end: -4 in a dimension of 4 is
             // entry 0. Indices computed while predicting follow another rule, which a later test
             // checks.
             return h.b.op("gather", {{"x", v}, {"indices", h.b.ints({3, -4, 1})}, {"axis", h.b.integer(2)}},
                           OutType{ScalarType::fp32, {2, 3, 3}});
         },
         {2, 3, 3},
         [&](const auto& i) {
             return at(i[0], i[1], std::vector<std::int64_t>{3, 0, 1}[static_cast<std::size_t>(i[2])]);
         }},
        {"pad constant",
         [](Harness& h, const Var& v) {
             // The pairs of begin and end apply to the last dimensions, here 1 and 2: 1 + 3 + 0 =
             // 4 and 2 + 4 + 1 = 7. The first dimension stays as it is.
             return h.b.op(
                 "pad", {{"x", v}, {"pad", h.b.ints({1, 0, 2, 1})}, {"mode", h.b.string("constant")}, {"constant_val", h.b.scalar(7)}},
                 OutType{ScalarType::fp32, {2, 4, 7}});
         },
         {2, 4, 7},
         [&](const auto& i) { return i[1] < 1 || i[2] < 2 || i[2] > 5 ? 7.0 : at(i[0], i[1] - 1, i[2] - 2); }},
        {"pad reflect",
         [](Harness& h, const Var& v) {
             return h.b.op("pad", {{"x", v}, {"pad", h.b.ints({2, 1})}, {"mode", h.b.string("reflect")}},
                           OutType{ScalarType::fp32, {2, 3, 7}});
         },
         {2, 3, 7},
         [&](const auto& i) {
             // Reflection does not repeat the edge element. Two places before the start reads
             // entry 2, and one past the last entry, 4, reads 6 - 4 = 2.
             std::int64_t c = i[2] - 2;
             c = c < 0 ? -c : c > 3 ? 6 - c : c;
             return at(i[0], i[1], c);
         }},
        {"pad reflect on two dimensions",
         [](Harness& h, const Var& v) {
             return h.b.op("pad", {{"x", v}, {"pad", h.b.ints({1, 2, 3, 1})}, {"mode", h.b.string("reflect")}},
                           OutType{ScalarType::fp32, {2, 6, 8}});
         },
         {2, 6, 8},
         [&](const auto& i) {
             // The same reflection for any size d: in a dimension of 3, position 4 reads 2 * 2 - 4
             // = 0. Padding both dimensions at once makes the corners depend on mirroring in
             // either direction.
             auto mirror = [](std::int64_t c, std::int64_t d) { return c < 0 ? -c : c >= d ? 2 * (d - 1) - c : c; };
             return at(i[0], mirror(i[1] - 1, 3), mirror(i[2] - 3, 4));
         }},
        {"pad replicate",
         [](Harness& h, const Var& v) {
             // Positions outside are moved to the nearest edge, so the first entry appears once
             // more at the front and the last twice more at the back.
             return h.b.op("pad", {{"x", v}, {"pad", h.b.ints({1, 2})}, {"mode", h.b.string("replicate")}},
                           OutType{ScalarType::fp32, {2, 3, 7}});
         },
         {2, 3, 7},
         [&](const auto& i) { return at(i[0], i[1], std::clamp<std::int64_t>(i[2] - 1, 0, 3)); }},
        {"expand_dims and squeeze",
         [](Harness& h, const Var& v) {
             // The axes are positions in the expanded shape, so -1 adds a last dimension, giving
             // [1, 2, 3, 4, 1]. The squeeze names one axis, so the leading 1 has to survive.
             Var e = h.b.op("expand_dims", {{"x", v}, {"axes", h.b.ints({0, -1})}}, OutType{ScalarType::fp32, {1, 2, 3, 4, 1}});
             return h.b.op("squeeze", {{"x", e}, {"axes", h.b.ints({4})}}, OutType{ScalarType::fp32, {1, 2, 3, 4}});
         },
         {1, 2, 3, 4},
         [&](const auto& i) { return at(i[1], i[2], i[3]); }},
        {"tile",
         [](Harness& h, const Var& v) {
             return h.b.op("tile", {{"x", v}, {"reps", h.b.ints({1, 2, 1})}}, OutType{ScalarType::fp32, {2, 6, 4}});
         },
         {2, 6, 4},
         [&](const auto& i) { return at(i[0], i[1] % 3, i[2]); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // These builders leave their result unnamed, so the output is looked up under the name
        // that the builder assigned.
        Var out = c.build(h, h.input("x", x));
        h.b.output(out);
        std::vector<double> want;
        for (std::int64_t e = 0; e < product(c.shape); ++e) want.push_back(c.reference(unravel(e, c.shape)));
        auto outputs = h.run();
        expectClose(outputs.at(out.name), c.shape, want);
    }
}

TEST(MlOps, TransposeMovesWholePlanesAcrossTileEdges) {
    // Planes larger than one copy tile and not a multiple of it, under every permutation that
    // moves the innermost axis.
    Array x = randomArray({3, 19, 37}, 23);
    const auto strides = stridesOf(x.shape);
    // In each of these permutations the last axis ends up elsewhere, so whole rows cannot simply
    // be copied. The planes of 19 by 37 are also not square, so mixing up the two lengths would
    // show.
    for (const std::vector<std::int32_t>& perm : {std::vector<std::int32_t>{0, 2, 1}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}}) {
        SCOPED_TRACE(::testing::PrintToString(perm));
        std::vector<std::int64_t> shape;
        for (auto a : perm) shape.push_back(x.shape[static_cast<std::size_t>(a)]);
        Harness h;
        h.b.output(h.b.op("transpose", {{"x", h.input("x", x)}, {"perm", h.b.ints(perm)}}, OutType{ScalarType::fp32, shape}, "out"));
        std::vector<double> want;
        for (std::int64_t e = 0; e < product(shape); ++e) {
            const auto idx = unravel(e, shape);
            std::int64_t offset = 0;
            // Multiplies each output index by the stride of the input dimension it came from. For
            // perm (2, 0, 1) and index (4, 1, 2) the offset is 4 * 1 + 1 * 703 + 2 * 37 = 781.
            for (std::size_t k = 0; k < perm.size(); ++k) offset += idx[k] * strides[static_cast<std::size_t>(perm[k])];
            want.push_back(x.values[static_cast<std::size_t>(offset)]);
        }
        expectClose(h.run().at("out"), shape, want);
    }
}

TEST(MlOps, SplitGivesEveryPart) {
    Harness h;
    Array x = randomArray({2, 5}, 23);
    auto parts = h.b.op("split", {{"x", h.input("x", x)}, {"split_sizes", h.b.ints({2, 3})}, {"axis", h.b.integer(1)}},
                        {OutType{ScalarType::fp32, {2, 2}}, OutType{ScalarType::fp32, {2, 3}}}, "part");
    h.b.output(parts[0]);
    h.b.output(parts[1]);
    auto out = h.run();
    // Rows hold 5 elements, so the first two columns are elements 0 and 1 and then 5 and 6; the
    // other part takes the remaining three of each row.
    expectClose(out.at(parts[0].name), {2, 2}, {x.values[0], x.values[1], x.values[5], x.values[6]});
    expectClose(out.at(parts[1].name), {2, 3}, {x.values[2], x.values[3], x.values[4], x.values[7], x.values[8], x.values[9]});
}

TEST(MlOps, CastRoundsToHalfAndTruncatesToIntegers) {
    Harness h;
    // 1.0009765625 is 1 + 1/1024, the first half above 1, and must come through unchanged. 0.1 has
    // to be rounded, -2.7 and 3.9 show that integers are truncated towards zero, and 70000 is past
    // the largest half, 65504, but fits an int32.
    Array x{{5}, {1.0009765625f, 0.1f, -2.7f, 3.9f, 70000.0f}};
    Var in = h.input("x", x);
    // The result is declared fp32 though the cast names fp16: the values must be rounded to half
    // precision and then handed out as floats, so that the loss is visible.
    h.b.output(h.b.op("cast", {{"x", in}, {"dtype", h.b.string("fp16")}}, OutType{ScalarType::fp32, {5}}, "half"));
    h.b.output(h.b.op("cast", {{"x", in}, {"dtype", h.b.string("int32")}}, OutType{ScalarType::int32, {5}}, "whole"));
    auto out = h.run();
    std::vector<double> half;
    for (float v : x.values) half.push_back(halfToFloat(floatToHalf(v)));
    // Makes sure the input does cover overflow: 70000 becomes infinity in half precision.
    EXPECT_EQ(half[4], std::numeric_limits<double>::infinity());
    expectClose(out.at("half"), {5}, half, 0);
    expectClose(out.at("whole"), {5}, {1, 0, -2, 3, 70000}, 0);
}

// With constant weights (prepared products) and with weights given as inputs.
TEST(MlOps, LstmMatchesTheGateEquations) {
    for (const bool weightsAsInputs : {false, true}) {
        SCOPED_TRACE(weightsAsInputs ? "weights as inputs" : "constant weights");
        const std::int64_t steps = 3, batch = 2, in = 4, hidden = 5;
        Harness h;
        Array x = randomArray({steps, batch, in}, 24), h0 = randomArray({batch, hidden}, 25), c0 = randomArray({batch, hidden}, 26);
        // The weights and the bias stack the four gates by rows, so gate q of hidden unit j is row
        // q * 5 + j of 20.
        Array wih = randomArray({4 * hidden, in}, 27), whh = randomArray({4 * hidden, hidden}, 28),
              bias = randomArray({4 * hidden}, 29);
        auto outs = h.b.op("lstm",
                           {{"x", h.input("x", x)},
                            {"initial_h", h.input("h0", h0)},
                            {"initial_c", h.input("c0", c0)},
                            {"weight_ih", weightsAsInputs ? h.input("wih", wih) : h.b.constant(wih.values, wih.shape)},
                            {"weight_hh", weightsAsInputs ? h.input("whh", whh) : h.b.constant(whh.values, whh.shape)},
                            {"bias", h.b.constant(bias.values, bias.shape)},
                            {"output_sequence", h.b.boolean(true)}},
                           {OutType{ScalarType::fp32, {steps, batch, hidden}}, OutType{ScalarType::fp32, {batch, hidden}},
                            OutType{ScalarType::fp32, {batch, hidden}}},
                           "lstm");
        for (const auto& v : outs) h.b.output(v);
        std::vector<double> hs(h0.values.begin(), h0.values.end()), cs(c0.values.begin(), c0.values.end()), seq;
        auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
        for (std::int64_t t = 0; t < steps; ++t) {
            // The new hidden values are collected aside, because the gates of the other units in
            // this step still read the previous ones. The cell state can be updated in place, as a
            // unit reads just its own entry.
            std::vector<double> nh(hs.size());
            for (std::int64_t b = 0; b < batch; ++b)
                for (std::int64_t j = 0; j < hidden; ++j) {
                    double g[4];
                    for (int q = 0; q < 4; ++q) {
                        const std::int64_t row = q * hidden + j;
                        double s = bias.values[static_cast<std::size_t>(row)];
                        // x is laid out as steps, batch, features: step 1, batch entry 1, feature
                        // 2 is element (1 * 2 + 1) * 4 + 2 = 14.
                        for (std::int64_t k = 0; k < in; ++k)
                            s += wih.values[static_cast<std::size_t>(row * in + k)] *
                                 x.values[static_cast<std::size_t>((t * batch + b) * in + k)];
                        for (std::int64_t k = 0; k < hidden; ++k)
                            s += whh.values[static_cast<std::size_t>(row * hidden + k)] * hs[static_cast<std::size_t>(b * hidden + k)];
                        g[q] = s;
                    }
                    // gate order: input, forget, output, cell
                    double& c = cs[static_cast<std::size_t>(b * hidden + j)];
                    // The forget gate scales the old cell value and the input gate scales the new
                    // candidate. The next line uses the cell value after this update, so the order
                    // of the two lines matters.
                    c = sig(g[1]) * c + sig(g[0]) * std::tanh(g[3]);
                    nh[static_cast<std::size_t>(b * hidden + j)] = sig(g[2]) * std::tanh(c);
                }
            hs = nh;
            // Collects the hidden state of each step, so the last part of the sequence equals the
            // final hidden state that is checked separately.
            seq.insert(seq.end(), hs.begin(), hs.end());
        }
        auto out = h.run();
        expectClose(out.at(outs[0].name), {steps, batch, hidden}, seq);
        expectClose(out.at(outs[1].name), {batch, hidden}, hs);
        expectClose(out.at(outs[2].name), {batch, hidden}, cs);
    }
}

TEST(MlOps, ScaledDotProductAttentionWithAndWithoutMask) {
    // The five sizes differ from one another, so swapping query and key lengths, or key and value
    // widths, gives a wrong shape or wrong numbers.
    const std::int64_t b = 2, l = 3, s = 4, e = 5, ev = 6;
    for (bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "masked" : "plain");
        Harness h;
        Array q = randomArray({b, l, e}, 30), k = randomArray({b, s, e}, 31), v = randomArray({b, s, ev}, 32);
        // Rows are queries, columns are keys, and 1 lets a key take part. The last row admits the
        // first key alone, so that output must equal its value vector. No row is all zeros, which
        // would leave nothing to divide by.
        std::vector<std::int32_t> mask{1, 1, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0};
        std::vector<Arg> args{{"query", h.input("q", q)}, {"key", h.input("k", k)}, {"value", h.input("v", v)}};
        if (masked) {
            std::vector<bool> bits(mask.begin(), mask.end());
            Var m = h.b.bools(bits);
            // The flags are a flat constant given the shape [3, 4] by a reshape. There is no batch
            // dimension, so both batch entries share the mask.
            args.emplace_back("attn_mask",
                              h.b.op("reshape", {{"x", m}, {"shape", h.b.ints({l, s})}}, OutType{ScalarType::bool_, {l, s}}));
        }
        h.b.output(h.b.op("scaled_dot_product_attention", args, OutType{ScalarType::fp32, {b, l, ev}}, "out"));
        std::vector<double> want;
        for (std::int64_t bi = 0; bi < b; ++bi)
            for (std::int64_t i = 0; i < l; ++i) {
                std::vector<double> w(static_cast<std::size_t>(s));
                double mx = -1e300, sum = 0;
                for (std::int64_t j = 0; j < s; ++j) {
                    double d = 0;
                    for (std::int64_t p = 0; p < e; ++p)
                        d += q.values[static_cast<std::size_t>((bi * l + i) * e + p)] *
                             k.values[static_cast<std::size_t>((bi * s + j) * e + p)];
                    d /= std::sqrt(static_cast<double>(e));
                    // A huge negative score stands for an excluded key. The loop that turns scores
                    // into weights recognises it and sets its weight to exactly 0.
                    if (masked && !mask[static_cast<std::size_t>(i * s + j)]) d = -1e300;
                    w[static_cast<std::size_t>(j)] = d;
                    mx = std::max(mx, d);
                }
                // Replaces each score by its exponential and adds it to the sum in one step.
                // Subtracting the largest score first makes the largest weight 1 without changing
                // the quotients.
                for (auto& wj : w) sum += (wj = wj <= -1e299 ? 0 : std::exp(wj - mx));
                for (std::int64_t p = 0; p < ev; ++p) {
                    double o = 0;
                    for (std::int64_t j = 0; j < s; ++j)
                        o += w[static_cast<std::size_t>(j)] / sum * v.values[static_cast<std::size_t>((bi * s + j) * ev + p)];
                    want.push_back(o);
                }
            }
        expectClose(h.run().at("out"), {b, l, ev}, want);
    }
}

TEST(MlOps, CompressedWeightsExpandToTheirValuesAtLoad) {
    // Values each storage holds exactly: halves, multiples of the int8 scale, table entries.
    std::vector<float> halves{0.5f, -1.25f, 3.0f, 0.0f, 1024.0f, -0.125f};
    std::vector<float> quantised;
    // Gives -63, -42 and so on up to 63 steps of 2/127. The 2.0 added afterwards is 127 such steps
    // and the largest magnitude, so a scale of largest over 127 is this very step size.
    for (int k = -63; k < 64; k += 21) quantised.push_back(static_cast<float>(k) * (2.0f / 127.0f));
    quantised.push_back(2.0f);
    std::vector<float> palette;
    // Multiplying by 7 modulo 16 visits the levels out of order: 0, 7, 14, 5 and so on. Level 5 is
    // -1 + 5 * 2/15 = -0.3333. A table lookup that mixed up the order of entries would therefore
    // show.
    for (int k = 0; k < 10; ++k) palette.push_back(-1.0f + static_cast<float>((k * 7) % 16) * (2.0f / 15.0f));
    palette.push_back(-1.0f);
    palette.push_back(1.0f);
    struct Case {
        WeightStorage storage;
        std::vector<float> values;
        double tolerance;
    };
    for (const auto& c : std::vector<Case>{
             {WeightStorage::fp16, halves, 0}, {WeightStorage::int8, quantised, 1e-6}, {WeightStorage::palettized4, palette, 1e-6}}) {
        Harness h;
        const std::vector<std::int64_t> shape{static_cast<std::int64_t>(c.values.size())};
        Var w = h.b.constant(c.values, {1, shape[0]}, c.storage);
        // Adding the weights to zeros makes the output the expanded weights themselves. Halves are
        // compared with tolerance 0, while the other two storages allow for the rounding of their
        // scale or table.
        Array zero{{1, shape[0]}, std::vector<float>(c.values.size(), 0.0f)};
        h.b.output(h.b.op("add", {{"x", h.input("x", zero)}, {"y", w}}, OutType{ScalarType::fp32, {1, shape[0]}}, "out"));
        expectClose(h.run().at("out"), {1, shape[0]}, std::vector<double>(c.values.begin(), c.values.end()), c.tolerance);
    }
}

} // namespace
} // namespace tolvek::ml::testing

namespace tolvek::ml::testing {
namespace {

// Outputs whose length depends on the data: repeats and packing by lengths given as int32
// inputs, against loops over the same numbers.
TEST(MlOps, DataDependentLengthsMatchAPlainReference) {
    const Array x = randomArray({3, 2}, 31);
    // Covers a row left out, an unchanged copy, a completely empty result and a row left out at
    // the end. Repeats of 2, 0 and 3 give rows 0, 0, 2, 2, 2.
    for (const std::vector<std::int32_t>& repeats : {std::vector<std::int32_t>{2, 0, 3}, {1, 1, 1}, {0, 0, 0}, {4, 1, 0}}) {
        SCOPED_TRACE("repeats " + shapeText({repeats.begin(), repeats.end()}));
        Harness h;
        Var r = h.inputInts("repeats", {3}, repeats);
        // The -1 leaves the first dimension open, as it is the sum of the repeats and known just
        // while predicting.
        h.b.output(h.b.op("repeat_interleave", {{"x", h.input("x", x)}, {"repeats", r}, {"axis", h.b.integer(0)}},
                          OutType{ScalarType::fp32, {-1, 2}}, "out"));
        std::vector<double> want;
        for (std::size_t row = 0; row < 3; ++row)
            for (int c = 0; c < repeats[row]; ++c)
                for (std::size_t k = 0; k < 2; ++k) want.push_back(x.values[row * 2 + k]);
        // The expected length comes from the reference, 5 for repeats 2, 0 and 3. When all repeats
        // are zero the output must have shape [0, 2] and not be an error.
        expectClose(h.run().at("out"), {static_cast<std::int64_t>(want.size() / 2), 2}, want);
    }

    const Array cache = randomArray({1, 4, 3}, 32), fifo = randomArray({1, 2, 3}, 33), chunk = randomArray({1, 3, 3}, 34);
    // The limits along the packed axis are 4, 2 and 3, so the second set takes everything and the
    // third nothing. Lengths 2, 0 and 3 join two cache rows directly to three chunk rows.
    for (const std::vector<std::int32_t>& lengths : {std::vector<std::int32_t>{2, 0, 3}, {4, 2, 3}, {0, 0, 0}, {0, 1, 1}}) {
        SCOPED_TRACE("lengths " + shapeText({lengths.begin(), lengths.end()}));
        Harness h;
        std::vector<Var> values{h.input("cache", cache), h.input("fifo", fifo), h.input("chunk", chunk)};
        Var n = h.inputInts("lengths", {3}, lengths);
        h.b.output(h.b.op("pack_by_lengths", {{"values", values}, {"lengths", n}, {"axis", h.b.integer(1)}},
                          OutType{ScalarType::fp32, {1, -1, 3}}, "packed"));
        std::vector<double> want;
        const Array* parts[] = {&cache, &fifo, &chunk};
        for (std::size_t p = 0; p < 3; ++p)
            for (std::int32_t row = 0; row < lengths[p]; ++row)
                for (std::size_t k = 0; k < 3; ++k) want.push_back(parts[p]->values[static_cast<std::size_t>(row) * 3 + k]);
        auto model = h.load();
        // A dimension that depends on the data is described to callers as 0, where the program
        // declares it as -1.
        EXPECT_EQ(model->modelDescription().outputDescriptionsByName.at("packed").multiArrayConstraint->shape,
                  (std::vector<std::int64_t>{1, 0, 3}));
        auto result = model->prediction(MLDictionaryFeatureProvider::of(h.feeds()));
        expectClose(*result->featureValue("packed")->multiArrayValue(), {1, static_cast<std::int64_t>(want.size() / 3), 3}, want);
    }

    Harness h;
    // The cache has 4 rows along the axis, so a length of 5 would read past its end. It must be
    // refused with a message that names the length, the value and the allowed range.
    Var n = h.inputInts("lengths", {3}, {5, 0, 0});
    std::vector<Var> values{h.input("cache", cache), h.input("fifo", fifo), h.input("chunk", chunk)};
    h.b.output(h.b.op("pack_by_lengths", {{"values", values}, {"lengths", n}, {"axis", h.b.integer(1)}},
                      OutType{ScalarType::fp32, {1, -1, 3}}, "packed"));
    try {
        h.run();
        ADD_FAILURE() << "a length past its value was packed";
    } catch (const MLModelError& error) {
        EXPECT_NE(std::string(error.what()).find("length 5 of value 0 is outside [0, 4]"), std::string::npos) << error.what();
    }
}

// Indices computed while predicting must lie in [0, n): -1 is not the last entry there.
TEST(MlOps, GatherRefusesRunTimeIndicesOutsideTheDimension) {
    const Array x = randomArray({4, 3}, 35);
    struct Case {
        std::vector<std::int32_t> indices;
        std::string error; // empty: gathers
    };
    // The first set uses the last valid index and repeats it. The others sit just outside at
    // either end, and the smallest int32 must be reported as it is, not wrapped. It is written as
    // a difference because 2147483648 does not fit an int.
    for (const Case& c : std::vector<Case>{{{3, 0, 3}, ""},
                                           {{-1}, "index -1 is outside dimension 4"},
                                           {{4}, "index 4 is outside dimension 4"},
                                           {{0, -2147483647 - 1}, "index -2147483648 is outside dimension 4"}}) {
        SCOPED_TRACE(c.error);
        Harness h;
        const auto n = static_cast<std::int64_t>(c.indices.size());
        // The indices arrive as an input and not as a constant, which brings the rule for run-time
        // indices into play. Its length n differs per case and also sets the output shape.
        Var i = h.inputInts("i", {n}, c.indices);
        h.b.output(h.b.op("gather", {{"x", h.input("x", x)}, {"indices", i}, {"axis", h.b.integer(0)}},
                          OutType{ScalarType::fp32, {n, 3}}, "out"));
        // Both ways out are checked: a run that succeeds must have been expected to, and one that
        // throws must carry the expected error. The message also has to name the operation.
        try {
            auto out = h.run().at("out");
            EXPECT_TRUE(c.error.empty()) << "gathered";
            std::vector<double> want;
            for (auto index : c.indices)
                for (std::size_t k = 0; k < 3; ++k) want.push_back(x.values[static_cast<std::size_t>(index) * 3 + k]);
            expectClose(out, {n, 3}, want);
        } catch (const MLModelError& error) {
            EXPECT_FALSE(c.error.empty()) << error.what();
            EXPECT_EQ(error.code(), MLModelError::Code::predictionFailed);
            EXPECT_NE(std::string(error.what()).find("operation gather"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
}

// A slice replaced at a position read from an int32 input (a cache write at the current
// step), against a copy with the same rows replaced.
TEST(MlOps, SliceUpdateWritesTheBoxAtARunTimePosition) {
    const Array cache = randomArray({2, 5, 3}, 36), update = randomArray({2, 1, 3}, 37);
    for (std::int32_t position : {0, 2, 4, 5}) {
        SCOPED_TRACE("position " + std::to_string(position));
        Harness h;
        Var pos = h.inputInts("position", {1}, {position});
        // Joins constants around the fed number to make the start [0, position, 0], so the slice
        // is known just at prediction.
        Var begin = h.b.op("concat", {{"values", std::vector<Var>{h.b.ints({0}), pos, h.b.ints({0})}}, {"axis", h.b.integer(0)}},
                           OutType{ScalarType::int32, {3}});
        // Adds the size of the update to the start. Position 2 gives the box from [0, 2, 0] to [2,
        // 3, 3], while position 5 would end at 6 in a dimension of 5.
        Var end = h.b.op("add", {{"x", begin}, {"y", h.b.ints({2, 1, 3})}}, OutType{ScalarType::int32, {3}});
        h.b.output(h.b.op("slice_update",
                          {{"x", h.input("cache", cache)}, {"update", h.input("update", update)}, {"begin", begin}, {"end", end}},
                          OutType{ScalarType::fp32, {2, 5, 3}}, "out"));
        std::vector<double> want(cache.values.begin(), cache.values.end());
        try {
            auto out = h.run().at("out");
            // Position 5 must throw before this line; getting here with it fails the test.
            ASSERT_LT(position, 5);
            // Replaces one row in each of the two blocks of 15 elements, so block 1 at position 4
            // starts at 15 + 12 = 27. Everything else must still match the cache.
            for (std::size_t b = 0; b < 2; ++b)
                for (std::size_t k = 0; k < 3; ++k)
                    want[b * 15 + static_cast<std::size_t>(position) * 3 + k] = update.values[b * 3 + k];
            expectClose(out, {2, 5, 3}, want);
        } catch (const MLModelError& error) {
            EXPECT_EQ(position, 5) << error.what();
            EXPECT_NE(std::string(error.what()).find("does not fit the slice"), std::string::npos) << error.what();
        }
    }
}

TEST(MlOps, FillRangeOneHotCumsumAndTopkMatchAPlainReference) {
    Array x = randomArray({2, 5}, 38);
    x.values[1] = x.values[3] = 0.9f;                      // a tie in row 0
    // Element 7 is index 2 of row 1, so that row has four numbers left to rank.
    x.values[7] = std::numeric_limits<float>::quiet_NaN(); // NaN never ranks ahead
    // One operation or short chain. It may have several outputs, so shapes and want hold one entry
    // per output, in the order in which build returns them.
    struct Case {
        std::string name;
        std::function<std::vector<Var>(Harness&, const Var&)> build;
        std::vector<std::vector<std::int64_t>> shapes;
        std::vector<std::vector<double>> want;
    };
    auto row = [&](std::size_t r, std::size_t k) { return static_cast<double>(x.values[r * 5 + k]); };
    auto cumulative = [&](bool exclusive, bool reverse) {
        std::vector<double> out(10);
        for (std::size_t r = 0; r < 2; ++r) {
            double sum = 0;
            for (std::size_t s = 0; s < 5; ++s) {
                // Walks the row from the far end when reversed but stores each sum at the
                // element's own place.
                const std::size_t k = reverse ? 4 - s : s;
                // An inclusive sum adds the element before storing, an exclusive one after, so the
                // first place visited holds 0. Exclusive and reversed, a row a, b, c, d, e gives
                // b+c+d+e, c+d+e, d+e, e and 0. Sums that take in the NaN are NaN as well.
                if (!exclusive) sum += static_cast<float>(row(r, k));
                out[r * 5 + k] = sum;
                if (exclusive) sum += static_cast<float>(row(r, k));
            }
        }
        return out;
    };
    // Top 3 by a plain selection: the largest (smallest) number not taken yet, lowest index
    // first on ties, NaN last.
    auto top = [&](bool ascending, bool indices) {
        std::vector<double> out;
        for (std::size_t r = 0; r < 2; ++r) {
            std::vector<bool> taken(5, false);
            for (int j = 0; j < 3; ++j) {
                int best = -1;
                for (std::size_t k = 0; k < 5; ++k) {
                    if (taken[k]) continue;
                    const double v = row(r, k);
                    // Starts with the first entry not yet taken, even if it is NaN; the
                    // comparisons below then replace it by any number.
                    if (best < 0) {
                        best = static_cast<int>(k);
                        continue;
                    }
                    // NaN compares false with everything, so it needs its own tests: a number
                    // replaces a NaN, and a NaN replaces nothing. The strict comparisons keep the
                    // lower index when two numbers are equal.
                    const double b = row(r, static_cast<std::size_t>(best));
                    if (std::isnan(b) && !std::isnan(v)) best = static_cast<int>(k);
                    else if (!std::isnan(v) && (ascending ? v < b : v > b)) best = static_cast<int>(k);
                }
                // Marks the winner so the next round finds the next best. With 3 rounds over 5
                // entries there is one left to find each time.
                taken[static_cast<std::size_t>(best)] = true;
                out.push_back(indices ? best : row(r, static_cast<std::size_t>(best)));
            }
        }
        return out;
    };
    const std::vector<Case> cases{
        {"fill",
         [](Harness& h, const Var&) {
             return std::vector<Var>{h.b.filled({2, 3}, 1.5f)};
         },
         {{2, 3}},
         {std::vector<double>(6, 1.5)}},
        {"fill from a run-time shape",
         [](Harness& h, const Var& v) {
             // The shape comes from another operation, so the size of the filled result is unknown
             // when the program is written; both its dimensions are declared as -1.
             Var shape = h.b.op("shape", {{"x", v}}, OutType{ScalarType::int32, {2}});
             return std::vector<Var>{
                 h.b.op("fill", {{"shape", shape}, {"value", h.b.integer(-7)}}, OutType{ScalarType::int32, {-1, -1}})};
         },
         {{2, 5}},
         {std::vector<double>(10, -7)}},
        {"range",
         [](Harness& h, const Var&) {
             return std::vector<Var>{h.b.ramp({2, 2}, 3.0f, -0.5f)};
         },
         {{2, 2}},
         {{3.0, 2.5, 2.0, 1.5}}},
        {"range of integers",
         [](Harness& h, const Var&) {
             // The end is not included: 1, 4 and 7 lie below 8, and the next step would be 10.
             return std::vector<Var>{h.b.op("range", {{"start", h.b.integer(1)}, {"end", h.b.integer(8)}, {"step", h.b.integer(3)}},
                                            OutType{ScalarType::int32, {3}})};
         },
         {{3}},
         {{1, 4, 7}}},
        {"one_hot",
         [](Harness& h, const Var&) {
             // Indices outside [0, 3) select nothing: both 3 and -1 give a row of zeros, so -1
             // does not mean the last class here.
             return std::vector<Var>{h.b.op("one_hot", {{"indices", h.b.ints({2, 0, 3, -1})}, {"one_hot_vector_size", h.b.integer(3)}},
                                            OutType{ScalarType::fp32, {4, 3}})};
         },
         {{4, 3}},
         {{0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}}},
        {"one_hot on axis 0 with values",
         [](Harness& h, const Var&) {
             // With axis 0 the classes run down the rows and the indices across the columns. Index
             // 1 puts the 5 in row 1 of column 0, index 0 puts it in row 0 of column 1, and the
             // rest is filled with -1.
             return std::vector<Var>{h.b.op("one_hot",
                                            {{"indices", h.b.ints({1, 0})},
                                             {"one_hot_vector_size", h.b.integer(2)},
                                             {"axis", h.b.integer(0)},
                                             {"on_value", h.b.scalar(5)},
                                             {"off_value", h.b.scalar(-1)}},
                                            OutType{ScalarType::fp32, {2, 2}})};
         },
         {{2, 2}},
         {{-1, 5, 5, -1}}},
        {"cumsum",
         [](Harness& h, const Var& v) {
             return std::vector<Var>{h.b.op("cumsum", {{"x", v}, {"axis", h.b.integer(1)}}, OutType{ScalarType::fp32, {2, 5}})};
         },
         {{2, 5}},
         {cumulative(false, false)}},
        {"cumsum exclusive and reversed",
         [](Harness& h, const Var& v) {
             return std::vector<Var>{h.b.op(
                 "cumsum", {{"x", v}, {"axis", h.b.integer(-1)}, {"exclusive", h.b.boolean(true)}, {"reverse", h.b.boolean(true)}},
                 OutType{ScalarType::fp32, {2, 5}})};
         },
         {{2, 5}},
         {cumulative(true, true)}},
        {"topk",
         [](Harness& h, const Var& v) {
             return h.b.op("topk", {{"x", v}, {"k", h.b.integer(3)}, {"axis", h.b.integer(-1)}},
                           {OutType{ScalarType::fp32, {2, 3}}, OutType{ScalarType::int32, {2, 3}}});
         },
         {{2, 3}, {2, 3}},
         {top(false, false), top(false, true)}},
        {"topk ascending",
         [](Harness& h, const Var& v) {
             // Leaves out the axis, and the reference ranks along the last one, so this case also
             // covers the default.
             return h.b.op("topk", {{"x", v}, {"k", h.b.integer(3)}, {"ascending", h.b.boolean(true)}},
                           {OutType{ScalarType::fp32, {2, 3}}, OutType{ScalarType::int32, {2, 3}}});
         },
         {{2, 3}, {2, 3}},
         {top(true, false), top(true, true)}},
    };
    // These two checks test the reference itself, so that the tie and the NaN planted above really
    // decide something. Entry 5 is the third pick of row 1, where four numbers are available for
    // three places.
    EXPECT_EQ(top(false, true)[0], 1) << "the tie goes to the lower index";
    EXPECT_NE(top(true, true)[5], 2) << "NaN is never picked while numbers remain";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto outs = c.build(h, h.input("x", x));
        for (const auto& o : outs) h.b.output(o);
        auto got = h.run();
        // Outputs are matched by position in build's list and looked up by name, so topk has both
        // its values and its indices checked.
        for (std::size_t i = 0; i < outs.size(); ++i) expectClose(got.at(outs[i].name), c.shapes[i], c.want[i]);
    }
}

} // namespace
} // namespace tolvek::ml::testing
