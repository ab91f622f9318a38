// Operations whose results are placed or sized by data: slice updates (cache writes at a
// position), repeats and packing by lengths (outputs whose size depends on the data),
// one-hot vectors and the top k entries.
#include "platform/ml/Ops.h"
#include "platform/ml/ops/Boxes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace tolvek::ml::rt {

namespace {

// x with the box that begin/end/stride select replaced by `update`. A state's content
// stays lazy: the result records the box, so writing it back to its state touches only it.
void sliceUpdate(OpContext& ctx) {
    const Value& xv = ctx.value("x");
    // A state's content with no valid whole tensor gives its shape and type from the content
    // record. ctx.tensor("x") is not called on that path, so the state is not asked for as a full
    // tensor just to replace a box.
    const bool lazy = xv.kind == Value::Kind::stateContent && xv.content && !xv.content->whole.valid();
    const std::vector<std::int64_t> shape = lazy ? xv.content->shape : ctx.tensor("x").shape();
    const DType dtype = lazy ? xv.content->dtype : ctx.tensor("x").dtype();
    const Tensor& update = ctx.tensor("update");
    std::vector<bool> squeezed;
    const Box box = indexBox(ctx, shape, squeezed);
    // `kept` is the box without its squeezed dimensions. An update may come in either form: a box
    // of [1, 4, 8] with dimension 0 squeezed takes [1, 4, 8] or [4, 8], and the reshape below
    // brings both to the box's own shape.
    std::vector<std::int64_t> kept;
    for (std::size_t k = 0; k < box.size.size(); ++k)
        if (!squeezed[k]) kept.push_back(box.size[k]);
    if (update.shape() != box.size && update.shape() != kept)
        ctx.fail("update of shape " + shapeText(update.shape()) + " does not fit the slice " + shapeText(box.size) + " of " +
                 shapeText(shape));
    if ((dtype == DType::f32) != update.isFloat()) ctx.fail("update and x differ in type");
    const Tensor values = update.reshaped(box.size);
    if (lazy) {
        Value out;
        out.kind = Value::Kind::stateContent;
        out.content = ctx.states()->patched(*xv.content, box, values);
        ctx.setOutput(0, std::move(out));
        return;
    }
    const Tensor& x = ctx.tensor("x");
    Tensor out = Tensor::empty(x.dtype(), x.shape());
    // The input is copied whole before the box is written, so x itself stays as it was. The copy
    // moves raw words whatever the type, and the count test keeps memcpy away from the pointers of
    // an empty tensor.
    if (x.count()) std::memcpy(out.i(), x.i(), static_cast<std::size_t>(x.count()) * sizeof(Word));
    writeBox(out, box, values);
    ctx.setOutput(0, std::move(out));
}

// Entry j along the axis repeated repeats[j] times (one count for all when repeats holds
// one value).
void repeatInterleave(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    const Tensor& repeats = ctx.tensor("repeats");
    if (x.rank() == 0) ctx.fail("x needs at least one dimension");
    if (!repeats.isIntLike()) ctx.fail("repeats must be integers");
    const auto axis = ctx.axis(ctx.intScalar("axis", 0), x.rank());
    const auto s = splitAt(x.shape(), axis);
    if (repeats.count() != 1 && (repeats.rank() > 1 || repeats.count() != s.n))
        ctx.fail("repeats must hold one value or one per entry of dimension " + std::to_string(axis) + " (" + std::to_string(s.n) +
                 ")");
    std::int64_t total = 0;
    for (std::int64_t j = 0; j < s.n; ++j) {
        // A single count serves each j; otherwise repeats runs alongside the axis. For entries a,
        // b, c and repeats 2, 0, 1 the total is 3 and the result a, a, c.
        const std::int64_t r = repeats.i()[repeats.count() == 1 ? 0 : j];
        if (r < 0) ctx.fail("repeat count " + std::to_string(r) + " is negative");
        total += r;
        if (total > kMaxElements) ctx.fail("repeats make the result too large");
    }
    auto shape = x.shape();
    shape[static_cast<std::size_t>(axis)] = total;
    Tensor out = Tensor::empty(x.dtype(), shape);
    Word* o = reinterpret_cast<Word*>(out.i());
    const Word* in = reinterpret_cast<const Word*>(x.i());
    const auto bytes = static_cast<std::size_t>(s.inner) * sizeof(Word);
    for (std::int64_t outer = 0; outer < s.outer; ++outer) {
        for (std::int64_t j = 0; j < s.n; ++j) {
            const std::int64_t r = repeats.i()[repeats.count() == 1 ? 0 : j];
            // `o` moves on by one block of `inner` words per copy and is not reset, so the loops
            // must go through outer, then j, then the repeats, which is the order of the output in
            // memory. A count of 0 writes nothing.
            for (std::int64_t c = 0; c < r; ++c, o += s.inner) std::memcpy(o, in + (outer * s.n + j) * s.inner, bytes);
        }
    }
    ctx.setOutput(0, std::move(out));
}

// The first lengths[i] entries along the axis of each values[i], one after the other:
// valid rows packed together, whatever padding each input carries after them.
void packByLengths(OpContext& ctx) {
    auto values = ctx.tensors("values");
    const Tensor& lengths = ctx.tensor("lengths");
    if (values.empty()) ctx.fail("no values to pack");
    if (!lengths.isIntLike() || lengths.rank() > 1 || lengths.count() != static_cast<std::int64_t>(values.size()))
        ctx.fail("lengths must hold one integer per value (" + std::to_string(values.size()) + ")");
    const Tensor& first = *values[0];
    if (first.rank() == 0) ctx.fail("values need at least one dimension");
    const auto axis = ctx.axis(ctx.intScalar("axis", 0), first.rank());
    auto shape = first.shape();
    // The axis starts at 0 and grows by each length, so the output has room for the taken entries
    // and none for padding. The values may differ in size along the axis, but nowhere else.
    shape[static_cast<std::size_t>(axis)] = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Tensor& v = *values[i];
        if (v.rank() != first.rank() || v.isFloat() != first.isFloat()) ctx.fail("values differ in rank or type");
        for (std::size_t k = 0; k < v.rank(); ++k)
            if (static_cast<std::int64_t>(k) != axis && v.shape()[k] != first.shape()[k])
                ctx.fail("values " + shapeText(first.shape()) + " and " + shapeText(v.shape()) + " differ outside axis " +
                         std::to_string(axis));
        const std::int64_t length = lengths.i()[i];
        const std::int64_t d = v.shape()[static_cast<std::size_t>(axis)];
        if (length < 0 || length > d)
            ctx.fail("length " + std::to_string(length) + " of value " + std::to_string(i) + " is outside [0, " + std::to_string(d) +
                     "]");
        shape[static_cast<std::size_t>(axis)] += length;
    }
    Tensor out = Tensor::empty(first.dtype(), shape);
    const auto s = splitAt(shape, axis);
    // Each outer row of the output holds the pieces of the values side by side, and `at` counts
    // the words taken by earlier values. Two values of [1, 5, 8] with lengths 3 and 2 on axis 1
    // give outRow 5 * 8 = 40; the first fills words 0 to 23, the second 24 to 39.
    const std::int64_t outRow = s.n * s.inner;
    std::int64_t at = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Tensor& v = *values[i];
        const std::int64_t take = lengths.i()[i] * s.inner;
        const std::int64_t row = v.shape()[static_cast<std::size_t>(axis)] * s.inner;
        for (std::int64_t o = 0; o < s.outer; ++o)
            std::memcpy(out.i() + o * outRow + at, v.i() + o * row, static_cast<std::size_t>(take) * sizeof(Word));
        at += take;
    }
    ctx.setOutput(0, std::move(out));
}

// A vector of `one_hot_vector_size` entries per index, `on_value` at the index and
// `off_value` elsewhere; an index outside [0, size) gives a vector of `off_value` only.
void oneHot(OpContext& ctx) {
    const Tensor& indices = ctx.tensor("indices");
    if (!indices.isIntLike()) ctx.fail("indices must be integers");
    const std::int64_t depth = ctx.intScalar("one_hot_vector_size", -1);
    if (depth < 0) ctx.fail("one_hot_vector_size must not be negative");
    const Tensor* onT = ctx.optionalTensor("on_value");
    const Tensor* offT = ctx.optionalTensor("off_value");
    // The result is integer only when at least one of the two values is given and none of those
    // given is float; with neither, it is f32.
    const bool isFloat = (onT && onT->isFloat()) || (offT && offT->isFloat()) || (!onT && !offT);
    const double on = ctx.floatScalar("on_value", 1.0), off = ctx.floatScalar("off_value", 0.0);
    // The axis counts in the output, which has one dimension more than `indices`, so -1 puts the
    // new dimension last.
    const auto axis = ctx.axis(ctx.intScalar("axis", -1), indices.rank() + 1);
    auto shape = indices.shape();
    shape.insert(shape.begin() + axis, depth);
    const auto s = splitAt(shape, axis);
    Tensor out = Tensor::empty(isFloat ? DType::f32 : DType::i32, shape);
    for (std::int64_t o = 0; o < s.outer; ++o)
        for (std::int64_t c = 0; c < s.n; ++c)
            for (std::int64_t i = 0; i < s.inner; ++i) {
                const std::int64_t e = (o * s.n + c) * s.inner + i;
                // `indices` lacks the new axis, so its entry sits at o * inner + i. Indices of
                // shape [2, 3] with size 4 on axis 1 give [2, 4, 3]: output entry 18 (o 1, c 2, i
                // 0) looks at index entry 3.
                const bool hit = indices.i()[o * s.inner + i] == c;
                if (isFloat) out.f()[e] = static_cast<float>(hit ? on : off);
                else out.i()[e] = static_cast<std::int32_t>(hit ? on : off);
            }
    ctx.setOutput(0, std::move(out));
}

// The k largest (or smallest) entries along an axis and their indices. Ties keep the lower
// index first; NaN never ranks ahead of a number.
void topk(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    if (x.rank() == 0) ctx.fail("x needs at least one dimension");
    const auto axis = ctx.axis(ctx.intScalar("axis", -1), x.rank());
    const bool ascending = ctx.boolScalar("ascending", false);
    const auto s = splitAt(x.shape(), axis);
    const std::int64_t k = ctx.intScalar("k", 1);
    if (k < 0 || k > s.n) ctx.fail("k " + std::to_string(k) + " is outside [0, " + std::to_string(s.n) + "]");
    if (ctx.outputCount() < 1 || ctx.outputCount() > 2) ctx.fail("gives the values and, optionally, the indices");
    auto shape = x.shape();
    shape[static_cast<std::size_t>(axis)] = k;
    Tensor values = Tensor::empty(x.dtype(), shape), indices = Tensor::empty(DType::i32, shape);
    std::vector<std::int64_t> order(static_cast<std::size_t>(s.n));
    for (std::int64_t o = 0; o < s.outer; ++o)
        for (std::int64_t i = 0; i < s.inner; ++i) {
            auto at = [&](std::int64_t j) { return x.number((o * s.n + j) * s.inner + i); };
            auto before = [&](std::int64_t a, std::int64_t b) {
                const double va = at(a), vb = at(b);
                const bool na = std::isnan(va), nb = std::isnan(vb);
                // NaN compares false with each number, which would break the strict ordering
                // std::partial_sort requires, so it is ranked after the numbers in both
                // directions. Two NaN fall through to the index. For 2, NaN, 5, 5 with k 3,
                // largest first, the positions taken are 2, 3, 0.
                if (na != nb) return nb; // a number before NaN
                if (!na && va != vb) return ascending ? va < vb : va > vb;
                return a < b;
            };
            std::iota(order.begin(), order.end(), std::int64_t{0});
            std::partial_sort(order.begin(), order.begin() + k, order.end(), before);
            for (std::int64_t j = 0; j < k; ++j) {
                const std::int64_t src = (o * s.n + order[static_cast<std::size_t>(j)]) * s.inner + i;
                // The output has k entries along the axis where the input has n, so the two
                // offsets differ: for x [2, 5] and k 2 on axis 1, entry 3 of row 1 is read at 8,
                // and the best entry of that row is written at 2. The value moves as a raw word,
                // which serves float and integer alike.
                const std::int64_t dst = (o * k + j) * s.inner + i;
                values.i()[dst] = x.i()[src];
                indices.i()[dst] = static_cast<std::int32_t>(order[static_cast<std::size_t>(j)]);
            }
        }
    ctx.setOutput(0, std::move(values));
    if (ctx.outputCount() == 2) ctx.setOutput(1, std::move(indices));
}

} // namespace

void registerIndexingOps(OpTable& t) {
    // sliceUpdate does not read begin, end, stride or the masks by name; it hands the context to
    // indexBox, which returns the box and the squeezed dimensions.
    t["slice_update"] = {sliceUpdate, {"x", "update", "begin", "end"}, {"stride", "begin_mask", "end_mask", "squeeze_mask"}};
    t["repeat_interleave"] = {repeatInterleave, {"x", "repeats"}, {"axis"}};
    t["pack_by_lengths"] = {packByLengths, {"values", "lengths"}, {"axis"}};
    t["one_hot"] = {oneHot, {"indices", "one_hot_vector_size"}, {"axis", "on_value", "off_value"}};
    t["topk"] = {topk, {"x"}, {"k", "axis", "ascending", "sort", "return_indices"}, -1};
}

} // namespace tolvek::ml::rt
