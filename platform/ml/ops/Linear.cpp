/*
 * Computes matrix products, convolutions and attention on float tensors, reducing them to products
 * of two matrices, except for depthwise convolution, which adds up its taps directly. For a
 * constant weight a prepare function can build a CompactProduct through preparedProduct, and the
 * operation picks it up from ctx.prepared(). That pointer is untyped, so prepare functions and
 * operations must agree on CompactProduct. When it is null, matmul and linear read the weight
 * tensor and multiply with the packed kernel or sgemm; conv reads its weight tensor in either
 * case. The prepare functions return null whenever they cannot settle a case in advance.
 */
#include "platform/ml/CompactProduct.h"
#include "platform/ml/KernelPath.h"
#include "platform/ml/Ops.h"
#include "platform/ml/PackedGemm.h"
#include "platform/ml/TensorLimit.h"
#include "platform/ml/Threading.h"
#include "platform/ml/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolvek::ml::rt {

namespace {

void requireFloat(const OpContext& ctx, const Tensor& t, const char* name) {
    if (!t.isFloat()) ctx.fail(std::string(name) + " must be floating-point");
}

// c[m, n] = a[m, k] · b with the runtime's product kernel, b being [k, n] or, with `ty`, [n, k]
// (row stride ldb). The right operand is packed on every call (attention's keys and values
// change with each window): k·n copies against m·n·k multiply-adds, which pays from a few rows
// on. False when the kernel is unavailable or the product too narrow for it.
bool packedProduct(bool ty, std::int64_t m, std::int64_t n, std::int64_t k, const float* a, const float* b, std::int64_t ldb,
                   float* c) {
    // False is returned before anything is written to c, so the caller can run sgemm on the same
    // output. An empty inner dimension, k < 1, is left to sgemm too.
    if (m < 8 || n < 16 || k < 1) return false;
    const auto packed = ty ? packWeights(b, n, k, ldb) : packRightOperand(b, k, n, ldb);
    if (!packed) return false;
    packedLinear(a, m, *packed, nullptr, c);
    return true;
}

// A flag that is absent (false) or a constant; false when it is computed while running.
bool constantFlag(const PrepareContext& ctx, const char* name, bool& value) {
    // The result says whether the flag is known, not what it is. An absent flag leaves `value` as
    // the caller set it, so callers must start it at false.
    if (!ctx.has(name)) return true;
    const Tensor* t = ctx.constant(name);
    if (!t || t->count() != 1) return false;
    value = t->number(0) != 0.0;
    return true;
}

// matmul(x, y) with a constant y of rank 2 and x not transposed: y is a weight, and x's
// leading dimensions fold into the rows.
std::shared_ptr<const void> prepareMatmul(const PrepareContext& ctx) {
    bool tx = false, ty = false;
    // A null result makes matmul read both flags and y when it runs. A transposed x is turned away
    // because applyPrepared takes the last dimension of x as the inner one.
    if (!constantFlag(ctx, "transpose_x", tx) || !constantFlag(ctx, "transpose_y", ty) || tx) return nullptr;
    return preparedProduct(ctx, "y", ty);
}

// x [..., k] times the prepared weight: every leading dimension folds into the rows.
void applyPrepared(OpContext& ctx, const CompactProduct& product, const Tensor& x, const Tensor* bias) {
    const std::int64_t n = product.n(), k = product.k();
    if (x.rank() < 1 || x.shape().back() != k)
        ctx.fail("weight [" + std::to_string(n) + ", " + std::to_string(k) + "] does not fit x " + shapeText(x.shape()));
    if (bias && (!bias->isFloat() || bias->count() != n)) ctx.fail("bias must hold " + std::to_string(n) + " values");
    auto shape = x.shape();
    shape.back() = n;
    Tensor out = Tensor::empty(DType::f32, shape);
    // With k = 0 x holds no elements, so the row count comes from the output shape: x [3, 0] and n
    // = 4 give [3, 4], and 12 / 4 = 3 rows. The max keeps n = 0 from dividing by zero.
    product.apply(x.f(), k ? x.count() / k : elementCount(shape) / std::max<std::int64_t>(n, 1), bias ? bias->f() : nullptr, out.f());
    ctx.setOutput(0, std::move(out));
}

// Takes one of three ways: a prepared y goes to applyPrepared, a single y matrix is multiplied
// once with the batches of x stacked as rows, and other shapes run one product per result batch.
void matmul(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    requireFloat(ctx, x, "x");
    if (const auto* product = static_cast<const CompactProduct*>(ctx.prepared())) {
        if (x.rank() < 1 || x.shape().back() != product->k())
            ctx.fail("inner dimensions differ: " + shapeText(x.shape()) + " and a constant of " + std::to_string(product->k()) +
                     " rows");
        return applyPrepared(ctx, *product, x, nullptr);
    }
    const Tensor& y = ctx.tensor("y");
    requireFloat(ctx, y, "y");
    const bool tx = ctx.boolScalar("transpose_x", false), ty = ctx.boolScalar("transpose_y", false);
    if (x.rank() == 0 || y.rank() == 0) ctx.fail("operands must have at least one dimension");
    auto xs = x.shape(), ys = y.shape();
    const bool xVector = xs.size() == 1, yVector = ys.size() == 1;
    if (xVector) xs.insert(xs.begin(), 1);
    if (yVector) ys.push_back(1);
    // m and n are the outer sizes, kx and ky the inner ones, after the transposes: x [2, 3] and y
    // [5, 3] with transpose_y give m 2, kx 3, ky 3 and n 5.
    const std::int64_t m = tx ? xs[xs.size() - 1] : xs[xs.size() - 2];
    const std::int64_t kx = tx ? xs[xs.size() - 2] : xs[xs.size() - 1];
    const std::int64_t ky = ty ? ys[ys.size() - 1] : ys[ys.size() - 2];
    const std::int64_t n = ty ? ys[ys.size() - 2] : ys[ys.size() - 1];
    if (kx != ky) ctx.fail("inner dimensions differ: " + shapeText(x.shape()) + " and " + shapeText(y.shape()));
    std::vector<std::int64_t> xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2);
    auto batch = broadcastShapes(ctx, xb, yb);
    std::vector<std::int64_t> outShape = batch;
    if (!xVector) outShape.push_back(m);
    if (!yVector) outShape.push_back(n);
    Tensor out = Tensor::empty(DType::f32, outShape);
    const std::int64_t batches = elementCount(batch);
    const std::int64_t xMat = xs[xs.size() - 1] * xs[xs.size() - 2], yMat = ys[ys.size() - 1] * ys[ys.size() - 2];
    const std::int64_t lda = xs.back(), ldb = ys.back();
    // Stacking needs x as it lies in memory, where batches of [m, k] follow one another as batches
    // * m rows. For a transposed x they lie as [k, m] and do not join up that way, so tx takes the
    // other branch. x [4, 10, 64] with one y of 64 rows becomes a product of 40 rows.
    if (elementCount(yb) == 1 && !tx && batches > 0) {
        // One weight matrix for every batch: fold the batches into the rows of one product.
        if (!packedProduct(ty, batches * m, n, kx, x.f(), y.f(), ldb, out.f()))
            sgemm(false, ty, batches * m, n, kx, 1.0f, x.f(), lda, y.f(), ldb, 0.0f, out.f(), n);
    } else {
        // Finds which matrix of an operand belongs to result batch `index`, peeling off
        // coordinates from the last dimension. Shapes are aligned at the right, and a size of 1
        // adds no offset, so its matrix is used again. For batch [2, 3], index 4 is (1, 1), which
        // is matrix 1 in [3] and also matrix 1 in [2, 1].
        auto offsetIn = [&](const std::vector<std::int64_t>& own, std::int64_t index) {
            std::int64_t offset = 0, stride = 1;
            for (std::size_t k = batch.size(); k-- > 0;) {
                const std::int64_t coordinate = index % batch[k];
                index /= batch[k];
                const std::size_t shift = batch.size() - own.size();
                if (k >= shift) {
                    const std::int64_t d = own[k - shift];
                    if (d != 1) offset += coordinate * stride;
                    stride *= d;
                }
            }
            return offset;
        };
        // Batches of small products (attention heads) run side by side, one per thread.
        parallelRange(batches, 1, [&](std::int64_t lo, std::int64_t hi) {
            for (std::int64_t bi = lo; bi < hi; ++bi) {
                const float* a = x.f() + offsetIn(xb, bi) * xMat;
                const float* b = y.f() + offsetIn(yb, bi) * yMat;
                float* c = out.f() + bi * m * n;
                if (tx || !packedProduct(ty, m, n, kx, a, b, ldb, c)) sgemm(tx, ty, m, n, kx, 1.0f, a, lda, b, ldb, 0.0f, c, n);
            }
        });
    }
    ctx.setOutput(0, std::move(out));
}

std::shared_ptr<const void> prepareLinear(const PrepareContext& ctx) { return preparedProduct(ctx, "weight", true); }

// Multiplies x [..., k] by the transpose of weight [n, k]. With a prepared weight the work goes to
// applyPrepared, and the weight tensor is not fetched.
void linear(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    const Tensor* bias = ctx.optionalTensor("bias");
    requireFloat(ctx, x, "x");
    if (const auto* product = static_cast<const CompactProduct*>(ctx.prepared())) return applyPrepared(ctx, *product, x, bias);
    const Tensor& w = ctx.tensor("weight");
    requireFloat(ctx, w, "weight");
    if (x.rank() < 1 || w.rank() != 2) ctx.fail("needs x of rank >= 1 and a weight of rank 2");
    const std::int64_t k = x.shape().back(), n = w.dim(0);
    if (w.dim(1) != k) ctx.fail("weight " + shapeText(w.shape()) + " does not fit x " + shapeText(x.shape()));
    if (bias && (!bias->isFloat() || bias->count() != n)) ctx.fail("bias must hold " + std::to_string(n) + " values");
    auto shape = x.shape();
    shape.back() = n;
    Tensor out = Tensor::empty(DType::f32, shape);
    const std::int64_t m = k ? x.count() / k : elementCount(shape) / std::max<std::int64_t>(n, 1);
    // Each output row starts as a copy of the bias, and the factor 1 given to sgemm for the output
    // keeps it and adds the product on top. Without a bias that factor is 0 and the product stands
    // alone.
    if (bias)
        for (std::int64_t r = 0; r < m; ++r) std::memcpy(out.f() + r * n, bias->f(), static_cast<std::size_t>(n) * sizeof(float));
    sgemm(false, true, m, n, k, 1.0f, x.f(), k, w.f(), k, bias ? 1.0f : 0.0f, out.f(), n);
    ctx.setOutput(0, std::move(out));
}

// conv with a constant weight and one group: the weight [cout, cin, kh, kw] as a product
// weight [cout, cin * kh * kw], for outputs of few positions (below).
std::shared_ptr<const void> prepareConv(const PrepareContext& ctx) {
    // A groups input that is not constant, or is other than 1, gives no product, and conv then
    // works from the weight tensor. An absent input counts as 1.
    if (ctx.has("groups")) {
        const Tensor* groups = ctx.constant("groups");
        if (!groups || groups->count() != 1 || groups->number(0) != 1.0) return nullptr;
    }
    return preparedProduct(ctx, "weight", true, true);
}

// Outputs of at most this many positions take the prepared product: the general product
// would repack the whole weight on every call for a handful of columns.
constexpr std::int64_t kFewPositions = 64;

// Sizes of one convolution: input, kernel, stride, dilation and output by height and width. 1-D
// runs as 2-D of height 1, so the defaults of the H fields make the row loops run once. Only top
// and left padding are kept, since they shift the positions; bottom and right padding just enter
// outH and outW.
struct ConvGeometry {
    std::int64_t spatial = 0; // 1 or 2
    std::int64_t inH = 1, inW = 1, kH = 1, kW = 1, sH = 1, sW = 1, dH = 1, dW = 1;
    std::int64_t padTop = 0, padLeft = 0, outH = 1, outW = 1;
};

// Checks the shapes, works out padding and output size, then picks one of three ways: tap by tap
// for depthwise, the prepared product for few positions, or columns gathered into a matrix and
// multiplied per group. The three must keep to one rule: output row oh and tap kh read input row
// oh * sH - padTop + kh * dH, likewise for columns, and positions outside the input count as 0.
void conv(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    const Tensor& w = ctx.tensor("weight");
    const Tensor* bias = ctx.optionalTensor("bias");
    requireFloat(ctx, x, "x");
    requireFloat(ctx, w, "weight");
    if ((x.rank() != 3 && x.rank() != 4) || w.rank() != x.rank())
        ctx.fail("needs x and weight of rank 3 (1-D) or 4 (2-D), got " + shapeText(x.shape()) + " and " + shapeText(w.shape()));
    ConvGeometry g;
    g.spatial = static_cast<std::int64_t>(x.rank()) - 2;
    const std::int64_t batch = x.dim(0), cin = x.dim(1), cout = w.dim(0);
    const std::int64_t groups = ctx.intScalar("groups", 1);
    if (groups < 1 || cin % groups != 0 || cout % groups != 0 || w.dim(1) != cin / groups)
        ctx.fail("groups " + std::to_string(groups) + " do not fit x " + shapeText(x.shape()) + " and weight " + shapeText(w.shape()));
    if (bias && (!bias->isFloat() || bias->count() != cout)) ctx.fail("bias must hold " + std::to_string(cout) + " values");
    auto listOr = [&](const char* name, std::int64_t fallback) {
        auto list = ctx.optionalIntList(name).value_or(std::vector<std::int64_t>(static_cast<std::size_t>(g.spatial), fallback));
        if (static_cast<std::int64_t>(list.size()) != g.spatial)
            ctx.fail(std::string(name) + " must have one value per spatial dimension");
        for (auto v : list)
            if (v < 1 || v > 1 << 20) ctx.fail(std::string(name) + " must be positive");
        return list;
    };
    const auto strides = listOr("strides", 1), dilations = listOr("dilations", 1);
    if (g.spatial == 2) {
        g.inH = x.dim(2), g.inW = x.dim(3), g.kH = w.dim(2), g.kW = w.dim(3);
        g.sH = strides[0], g.sW = strides[1], g.dH = dilations[0], g.dW = dilations[1];
    } else {
        g.inW = x.dim(2), g.kW = w.dim(2), g.sW = strides[0], g.dW = dilations[0];
    }
    const std::string padType = ctx.string("pad_type", "valid");
    std::int64_t padT = 0, padB = 0, padL = 0, padR = 0;
    auto samePad = [&](std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t d, bool lower, std::int64_t& lo,
                       std::int64_t& hi) {
        // `out` is in / s rounded up, and `total` the padding needed to reach it. An odd total
        // puts the extra one at the end for same and at the start for same_lower: in 5, k 2, s 1,
        // d 1 needs 1, split as 0 and 1 or as 1 and 0.
        const std::int64_t out = (in + s - 1) / s;
        const std::int64_t total = std::max<std::int64_t>((out - 1) * s + (k - 1) * d + 1 - in, 0);
        lo = lower ? total - total / 2 : total / 2;
        hi = total - lo;
    };
    if (padType == "valid") {
    } else if (padType == "same" || padType == "same_lower") {
        if (g.spatial == 2) samePad(g.inH, g.kH, g.sH, g.dH, padType == "same_lower", padT, padB);
        samePad(g.inW, g.kW, g.sW, g.dW, padType == "same_lower", padL, padR);
    } else if (padType == "custom") {
        auto pad = ctx.intList("pad");
        if (static_cast<std::int64_t>(pad.size()) != 2 * g.spatial) ctx.fail("pad must hold two values per spatial dimension");
        for (auto v : pad)
            if (v < 0 || v > 1 << 20) ctx.fail("pad values must be small and non-negative");
        // The values come in pairs per dimension: top and bottom, then left and right. 1-D has the
        // second pair only.
        if (g.spatial == 2) padT = pad[0], padB = pad[1], padL = pad[2], padR = pad[3];
        else padL = pad[0], padR = pad[1];
    } else {
        ctx.fail("unknown pad_type '" + padType + "'");
    }
    g.padTop = padT, g.padLeft = padL;
    // A dilated kernel covers d * (k - 1) + 1 positions. Input 7, padding 1 and 1, kernel 3,
    // dilation 2 and stride 2 give (7 + 2 - 4 - 1) / 2 + 1 = 3 output rows.
    g.outH = (g.inH + padT + padB - g.dH * (g.kH - 1) - 1) / g.sH + 1;
    g.outW = (g.inW + padL + padR - g.dW * (g.kW - 1) - 1) / g.sW + 1;
    // The numerator is tested and not the size, because integer division rounds toward 0: -1 / 2 +
    // 1 would pass as one output position.
    if (g.inH + padT + padB - g.dH * (g.kH - 1) - 1 < 0 || g.inW + padL + padR - g.dW * (g.kW - 1) - 1 < 0)
        ctx.fail("kernel " + shapeText(w.shape()) + " is larger than the padded input " + shapeText(x.shape()));
    std::vector<std::int64_t> outShape{batch, cout};
    if (g.spatial == 2) outShape.push_back(g.outH);
    outShape.push_back(g.outW);
    Tensor out = Tensor::empty(DType::f32, outShape);
    const std::int64_t inPlane = g.inH * g.inW, outPlane = g.outH * g.outW, kernel = g.kH * g.kW;
    const std::int64_t cinG = cin / groups, coutG = cout / groups;

    if (cinG == 1 && coutG == 1) {
        // Depthwise: one small filter per channel.
        parallelRange(batch * cout, 1, [&](std::int64_t lo, std::int64_t hi) {
            // bc counts planes over batch and channels. One channel per group on both sides means
            // cin equals cout, so the same number finds the input and the output plane, and each
            // thread writes only its own planes.
            for (std::int64_t bc = lo; bc < hi; ++bc) {
                const std::int64_t c = bc % cout;
                const float* in = x.f() + bc * inPlane;
                const float* filter = w.f() + c * kernel;
                float* o = out.f() + bc * outPlane;
                const float b0 = bias ? bias->f()[c] : 0.0f;
                for (std::int64_t k = 0; k < g.outH * g.outW; ++k) o[k] = b0;
                // Tap by tap over whole output rows, each tap over the columns it reaches.
                for (std::int64_t kh = 0; kh < g.kH; ++kh)
                    for (std::int64_t kw = 0; kw < g.kW; ++kw) {
                        const float tap = filter[kh * g.kW + kw];
                        // Output column ow reads input column ow * sW + shift, and [first, last)
                        // holds the columns where that lies inside the row, so the inner loop
                        // needs no test. With inW 5, stride 2, padding 1 and 1, kernel 3 and
                        // dilation 1, tap 0 has shift -1 and covers columns 1 and 2; tap 2 has
                        // shift 1 and covers 0 and 1.
                        const std::int64_t shift = kw * g.dW - g.padLeft;
                        const std::int64_t first = std::clamp<std::int64_t>(shift >= 0 ? 0 : (-shift + g.sW - 1) / g.sW, 0, g.outW);
                        const std::int64_t last =
                            std::clamp<std::int64_t>(g.inW - 1 - shift < 0 ? 0 : (g.inW - 1 - shift) / g.sW + 1, first, g.outW);
                        for (std::int64_t oh = 0; oh < g.outH; ++oh) {
                            const std::int64_t ih = oh * g.sH - g.padTop + kh * g.dH;
                            if (ih < 0 || ih >= g.inH) continue;
                            const float* source = in + ih * g.inW + shift;
                            float* line = o + oh * g.outW;
                            if (g.sW == 1) scaledAdd(line + first, source + first, tap, last - first);
                            else
                                for (std::int64_t ow = first; ow < last; ++ow) line[ow] += tap * source[ow * g.sW];
                        }
                    }
            }
        });
        ctx.setOutput(0, std::move(out));
        return;
    }

    // A 1 x 1 kernel without stride or padding would gather columns equal to the input planes, so
    // the input is used in place and no copy is made. Dilation does not matter for a single tap.
    const bool pointwise = kernel == 1 && g.sH == 1 && g.sW == 1 && padT == 0 && padB == 0 && padL == 0 && padR == 0;
    const auto* product = static_cast<const CompactProduct*>(ctx.prepared());
    if (product && groups == 1 && outPlane <= kFewPositions && product->n() == cout && product->k() == cin * kernel) {
        // Few output positions: the columns transposed ([positions, cin * kernel]) times the
        // prepared weight, then the [positions, cout] result turned back to [cout, positions].
        std::vector<float> rows(static_cast<std::size_t>(outPlane * cin * kernel));
        std::vector<float> result(static_cast<std::size_t>(outPlane * cout));
        for (std::int64_t b = 0; b < batch; ++b) {
            const float* in = x.f() + b * cin * inPlane;
            for (std::int64_t c = 0; c < cin; ++c)
                for (std::int64_t kh = 0; kh < g.kH; ++kh)
                    for (std::int64_t kw = 0; kw < g.kW; ++kw) {
                        // This must be the order in which the weight [cin, kH, kW] is flattened,
                        // or taps would meet the wrong inputs: with a 3 x 3 kernel, c 2, kh 1, kw
                        // 0 is entry (2 * 3 + 1) * 3 + 0 = 21.
                        const std::int64_t depth = (c * g.kH + kh) * g.kW + kw;
                        for (std::int64_t oh = 0; oh < g.outH; ++oh) {
                            const std::int64_t ih = oh * g.sH - g.padTop + kh * g.dH;
                            for (std::int64_t ow = 0; ow < g.outW; ++ow) {
                                const std::int64_t iw = ow * g.sW - g.padLeft + kw * g.dW;
                                const bool inside = ih >= 0 && ih < g.inH && iw >= 0 && iw < g.inW;
                                rows[static_cast<std::size_t>((oh * g.outW + ow) * cin * kernel + depth)] =
                                    inside ? in[c * inPlane + ih * g.inW + iw] : 0.0f;
                            }
                        }
                    }
            product->apply(rows.data(), outPlane, bias ? bias->f() : nullptr, result.data());
            float* o = out.f() + b * cout * outPlane;
            for (std::int64_t p = 0; p < outPlane; ++p)
                for (std::int64_t c = 0; c < cout; ++c) o[c * outPlane + p] = result[static_cast<std::size_t>(p * cout + c)];
        }
        ctx.setOutput(0, std::move(out));
        return;
    }
    // One buffer serves the batches and groups in turn, so those loops run one after the other and
    // the threads split the rows inside. Each fill must write whole rows, zeros included, because
    // the buffer still holds the columns of the group before.
    Tensor columns;
    if (!pointwise) columns = Tensor::empty(DType::f32, {cinG * kernel, outPlane});
    for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t grp = 0; grp < groups; ++grp) {
            const float* in = x.f() + (b * cin + grp * cinG) * inPlane;
            float* o = out.f() + (b * cout + grp * coutG) * outPlane;
            const float* source = in;
            if (!pointwise) {
                parallelRange(cinG * kernel, 1, [&](std::int64_t lo, std::int64_t hi) {
                    for (std::int64_t row = lo; row < hi; ++row) {
                        // Undoes row = (c * kH + kh) * kW + kw, the order of the weight's own
                        // columns. row % kW is enough for kw because `kernel` is a multiple of kW:
                        // row 21 of a 3 x 3 kernel gives c 2, kh 1, kw 0.
                        const std::int64_t c = row / kernel, kh = (row % kernel) / g.kW, kw = row % g.kW;
                        float* col = columns.f() + row * outPlane;
                        const float* plane = in + c * inPlane;
                        // Output columns whose input column lies inside the row.
                        const std::int64_t shift = kw * g.dW - g.padLeft;
                        // Clamping `last` to at least `first` keeps the copied length from going
                        // negative when a tap reaches no input column at all.
                        const std::int64_t first = std::clamp<std::int64_t>(shift >= 0 ? 0 : (-shift + g.sW - 1) / g.sW, 0, g.outW);
                        const std::int64_t last =
                            std::clamp<std::int64_t>(g.inW - 1 - shift < 0 ? 0 : (g.inW - 1 - shift) / g.sW + 1, first, g.outW);
                        for (std::int64_t oh = 0; oh < g.outH; ++oh) {
                            const std::int64_t ih = oh * g.sH - g.padTop + kh * g.dH;
                            float* line = col + oh * g.outW;
                            if (ih < 0 || ih >= g.inH) {
                                std::fill(line, line + g.outW, 0.0f);
                                continue;
                            }
                            const float* source = plane + ih * g.inW + shift;
                            std::fill(line, line + first, 0.0f);
                            if (g.sW == 1) std::copy(source + first, source + last, line + first);
                            else
                                for (std::int64_t ow = first; ow < last; ++ow) line[ow] = source[ow * g.sW];
                            std::fill(line + last, line + g.outW, 0.0f);
                        }
                    }
                });
                source = columns.f();
            }
            // The bias first (the product adds onto it), over the threads: an early layer's
            // output is tens of MB.
            if (bias)
                parallelRange(coutG, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(outPlane, 1)),
                              [&](std::int64_t lo, std::int64_t hi) {
                                  for (std::int64_t c = lo; c < hi; ++c)
                                      std::fill(o + c * outPlane, o + (c + 1) * outPlane, bias->f()[grp * coutG + c]);
                              });
            // One group's filters, [coutG, cinG * kernel], times its columns, [cinG * kernel,
            // positions]. The filters of earlier groups come first in the weight, hence the offset
            // of grp * coutG * cinG * kernel.
            sgemm(false, false, coutG, outPlane, cinG * kernel, 1.0f, w.f() + grp * coutG * cinG * kernel, cinG * kernel, source,
                  outPlane, bias ? 1.0f : 0.0f, o, outPlane);
        }
    }
    ctx.setOutput(0, std::move(out));
}

// For each batch, scores of l queries against s keys are computed as q times k transposed, scaled
// by 1 / sqrt(e), then masked, turned into weights row by row with softmax and multiplied with v.
// The mask must go in before the softmax, so that blocked keys get no share of the weights.
void scaledDotProductAttention(OpContext& ctx) {
    const Tensor& q = ctx.tensor("query");
    const Tensor& k = ctx.tensor("key");
    const Tensor& v = ctx.tensor("value");
    const Tensor* mask = ctx.optionalTensor("attn_mask");
    requireFloat(ctx, q, "query");
    requireFloat(ctx, k, "key");
    requireFloat(ctx, v, "value");
    if (q.rank() < 2 || k.rank() != q.rank() || v.rank() != q.rank()) ctx.fail("query, key and value need one rank of at least 2");
    const std::size_t r = q.rank();
    const std::int64_t l = q.dim(static_cast<std::int64_t>(r) - 2), e = q.shape().back();
    const std::int64_t s = k.dim(static_cast<std::int64_t>(r) - 2), ev = v.shape().back();
    if (k.shape().back() != e || v.dim(static_cast<std::int64_t>(r) - 2) != s) ctx.fail("key and value do not fit the query");
    for (std::size_t d = 0; d + 2 < r; ++d)
        if (k.shape()[d] != q.shape()[d] || v.shape()[d] != q.shape()[d]) ctx.fail("batch dimensions differ");
    // q [2, 8, 10, 64] gives 10240 / 640 = 16 batches. The leading dimensions of query, key and
    // value were checked to be equal, so one batch number finds the matrix in each of them and in
    // the output.
    const std::int64_t batches = q.count() / std::max<std::int64_t>(l * e, 1);
    if (mask) {
        const auto& ms = mask->shape();
        if (ms.size() > r || ms.size() < 2 || ms[ms.size() - 1] != s || ms[ms.size() - 2] != l)
            ctx.fail("attn_mask " + shapeText(ms) + " does not fit scores of " + std::to_string(l) + " x " + std::to_string(s));
        for (std::size_t d = 0; d + 2 < ms.size(); ++d)
            if (ms[d] != 1 && ms[d] != q.shape()[d + r - ms.size()]) ctx.fail("attn_mask batch dimensions do not broadcast");
    }
    auto outShape = q.shape();
    outShape.back() = ev;
    Tensor out = Tensor::empty(DType::f32, outShape);
    const std::int64_t scoreCount = elementCount({l, s});
    checkTensorSize({l, s}, sizeof(float)); // each worker holds one score matrix
    const float scale = e > 0 ? 1.0f / std::sqrt(static_cast<float>(e)) : 1.0f;
    parallelRange(batches, 1, [&](std::int64_t lo, std::int64_t hi) {
        // Made inside the worker so that threads do not share scores. It is used again for each
        // batch of the worker, which works because sgemm is given 0 for the old content.
        std::vector<float> scores(static_cast<std::size_t>(scoreCount));
        for (std::int64_t b = lo; b < hi; ++b) {
            sgemm(false, true, l, s, e, scale, q.f() + b * l * e, e, k.f() + b * s * e, e, 0.0f, scores.data(), s);
            const float* maskBase = nullptr;
            if (mask) {
                // Offset of this batch in a mask broadcast over the leading dimensions.
                std::int64_t offset = 0, index = b, stride = l * s;
                const auto& ms = mask->shape();
                // b is split into coordinates from the last leading dimension, with the mask
                // aligned at the right. For q [2, 8, 10, 64] and mask [2, 1, 10, 10], batch 9 is
                // (1, 1): the dimension of size 1 adds nothing, the other adds 1 * 100, the start
                // of the second mask.
                for (std::size_t d = r - 2; d-- > 0;) {
                    const std::int64_t qd = q.shape()[d];
                    const std::int64_t coordinate = index % qd;
                    index /= qd;
                    const std::size_t shift = r - ms.size();
                    if (d >= shift) {
                        if (ms[d - shift] != 1) offset += coordinate * stride;
                        stride *= ms[d - shift];
                    }
                }
                maskBase = mask->f() + offset; // same-size elements for int/bool
                const bool boolMask = mask->isIntLike();
                for (std::int64_t i = 0; i < l * s; ++i) {
                    if (boolMask) {
                        // In an integer or bool mask 0 blocks a key: minus infinity turns into a
                        // weight of 0 in the softmax. A float mask is added to the scores instead,
                        // so there 0 leaves a score as it is.
                        if (mask->i()[offset + i] == 0) scores[static_cast<std::size_t>(i)] = -std::numeric_limits<float>::infinity();
                    } else {
                        scores[static_cast<std::size_t>(i)] += maskBase[i];
                    }
                }
            }
            for (std::int64_t row = 0; row < l; ++row) {
                float* p = scores.data() + row * s;
                // The maximum picks out rows where each score is minus infinity. Softmax would
                // divide 0 by 0 there and give NaN, so such rows get weights of 0 instead, and
                // their output is 0.
                float mx = -std::numeric_limits<float>::infinity();
                for (std::int64_t j = 0; j < s; ++j) mx = std::max(mx, p[j]);
                // A row masked out entirely attends to nothing.
                if (mx == -std::numeric_limits<float>::infinity()) std::fill(p, p + s, 0.0f);
                else softmaxRow(p, p, s);
            }
            sgemm(false, false, l, ev, s, 1.0f, scores.data(), s, v.f() + b * s * ev, ev, 0.0f, out.f() + b * l * ev, ev);
        }
    });
    ctx.setOutput(0, std::move(out));
}

} // namespace

// Shared by the three prepare functions. rowsAreOutputs tells that the weight is stored as [n, k]
// and not [k, n], and conv sets flattenTrailing to fold [cin, kh, kw] into k. Null from
// weightMatrix is passed on, which sends the operation to its unprepared path; otherwise the
// matrix is moved into the product, which then holds it.
std::shared_ptr<const CompactProduct> preparedProduct(const PrepareContext& ctx, const char* name, bool rowsAreOutputs,
                                                      bool flattenTrailing) {
    auto w = ctx.weightMatrix(name, rowsAreOutputs, flattenTrailing);
    if (!w) return nullptr;
    auto product = std::make_shared<CompactProduct>(std::move(*w), ctx.precision());
    // Expanded weights are packed at load, as before compact weights existed.
    if (ctx.precision() == MLProductPrecision::expandedWeights) product->prepare();
    return product;
}

void registerLinearOps(OpTable& t) {
    // matmul and linear also name the input that they do not fetch once a product is prepared.
    // conv names none: its function reads the weight tensor even then, for the shape checks and
    // for outputs of more than kFewPositions positions.
    t["matmul"] = {matmul, {"x", "y"}, {"transpose_x", "transpose_y"}, 1, prepareMatmul, "y"};
    t["linear"] = {linear, {"x", "weight"}, {"bias"}, 1, prepareLinear, "weight"};
    t["conv"] = {conv, {"x", "weight"}, {"bias", "strides", "pad_type", "pad", "dilations", "groups"}, 1, prepareConv};
    t["scaled_dot_product_attention"] = {scaledDotProductAttention, {"query", "key", "value"}, {"attn_mask"}};
}

} // namespace tolvek::ml::rt
