/*
 * Rearranges, selects, joins, pads and repeats tensor elements without doing arithmetic on them.
 * Each operation first resolves negative axes and special sizes, checks that the request fits, and
 * works out the result shape; after that the copy loops use flat offsets without further checks.
 * Elements move as 32-bit words through the i() pointer whatever their type, so one loop serves
 * floats and integers. Most copies split a shape into an outer count, the axis and an inner block
 * of consecutive words. The slicing operations and split go through readBox instead, and
 * operations that change only the shape use reshaped.
 */
#include "platform/ml/Ops.h"
#include "platform/ml/Threading.h"
#include "platform/ml/ops/Boxes.h"

#include <algorithm>
#include <cstring>

namespace tolvek::ml::rt {

namespace {

// Resolves the special entries 0 and -1, then relabels the data without reordering it. Input [2,
// 3, 4] with shape [0, -1] gives known = 2 and an inferred 24 / 2 = 12, so the result is [2, 12].
void reshape(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    auto shape = ctx.intList("shape");
    std::int64_t known = 1;
    int inferred = -1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == -1) {
            if (inferred >= 0) ctx.fail("shape has more than one -1");
            inferred = static_cast<int>(k);
        } else if (shape[k] < 0) {
            ctx.fail("shape " + shapeText(shape) + " has a negative dimension");
        } else {
            if (shape[k] == 0 && k < x.rank()) shape[k] = x.shape()[k]; // 0 keeps the input's size
            // Dividing the limit keeps the product from overflowing before it can be tested, and
            // the zero test protects that division. A 0 can remain here when the input's own size
            // is 0 or k lies beyond its rank; it then means an empty dimension.
            if (shape[k] != 0 && known > kMaxElements / shape[k]) ctx.fail("shape " + shapeText(shape) + " is too large");
            known *= shape[k];
        }
    }
    if (inferred >= 0) {
        // With known == 0 any size would fit the -1, so it cannot be inferred. Otherwise the
        // division must be exact: 24 elements with known = 5 are refused.
        if (known == 0 || x.count() % known != 0) ctx.fail("cannot infer -1 in " + shapeText(shape) + " from " + shapeText(x.shape()));
        shape[static_cast<std::size_t>(inferred)] = x.count() / known;
    }
    if (elementCount(shape) != x.count()) ctx.fail("cannot reshape " + shapeText(x.shape()) + " to " + shapeText(shape));
    ctx.setOutput(0, x.reshaped(shape));
}

// Output axis k takes input axis perm[k], so [2, 3, 4] with perm {2, 0, 1} becomes [4, 2, 3]. If
// the last axis stays in place whole rows are copied; otherwise the two innermost output axes are
// copied in tiles.
Tensor permute(const OpContext& ctx, const Tensor& x, const std::vector<std::int64_t>& perm) {
    const std::size_t rank = x.rank();
    if (perm.size() != rank) ctx.fail("perm " + shapeText(perm) + " does not fit rank " + std::to_string(rank));
    std::vector<bool> seen(rank, false);
    std::vector<std::int64_t> p(rank), outShape(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        const auto a = ctx.axis(perm[k], rank);
        // With rank entries, each in range and none repeated, every input axis is used exactly
        // once.
        if (seen[static_cast<std::size_t>(a)]) ctx.fail("perm " + shapeText(perm) + " repeats an axis");
        seen[static_cast<std::size_t>(a)] = true;
        p[k] = a;
        outShape[k] = x.shape()[static_cast<std::size_t>(a)];
    }
    Tensor out = Tensor::empty(x.dtype(), outShape);
    const auto inStrides = rowMajorStrides(x.shape());
    // Innermost run that stays contiguous: copy it whole.
    const bool lastKept = rank > 0 && p[rank - 1] == static_cast<std::int64_t>(rank) - 1;
    // Words per copy. For [2, 3, 4] with perm {1, 0, 2} run is 4 and rows is 24 / 4 = 6; if the
    // last axis moves, run is 1.
    const std::int64_t run = lastKept ? x.shape().back() : 1;
    const std::size_t outerRank = lastKept ? rank - 1 : rank;
    const std::int64_t rows = run ? out.count() / run : 0;
    const Word* in = reinterpret_cast<const Word*>(x.i());
    Word* o = reinterpret_cast<Word*>(out.i());
    if (!lastKept && rank >= 2) {
        // The innermost element moves: copy each [rows, columns] plane of the output in square
        // tiles, so the reads walk along the input's contiguous axis within a tile instead of
        // striding through memory once per element.
        constexpr std::int64_t kTile = 16;
        const std::int64_t height = outShape[rank - 2], width = outShape[rank - 1];
        // Input distance for one step down and one step right in the output plane. For [2, 3, 4]
        // with perm {0, 2, 1} the input strides are {12, 4, 1}, so rowStep is 1 and columnStep is
        // 4.
        const std::int64_t rowStep = inStrides[static_cast<std::size_t>(p[rank - 2])];
        const std::int64_t columnStep = inStrides[static_cast<std::size_t>(p[rank - 1])];
        const std::int64_t planes = height > 0 && width > 0 ? out.count() / (height * width) : 0;
        // Rounds up so that a partial last band counts: a height of 40 gives bands of 16, 16 and 8
        // rows.
        const std::int64_t bands = (height + kTile - 1) / kTile;
        // A work item is one band of one plane rather than a whole plane, so even a single large
        // matrix can be divided. Bands cover separate output rows, so no two items write the same
        // word.
        parallelRange(planes * bands, std::max<std::int64_t>(1, 16384 / (kTile * std::max<std::int64_t>(width, 1))),
                      [&](std::int64_t lo, std::int64_t hi) {
                          for (std::int64_t item = lo; item < hi; ++item) {
                              const std::int64_t plane = item / bands, band = item % bands;
                              std::int64_t rem = plane, offset = 0;
                              // Unravels the plane number over the output's outer axes, but adds
                              // up input strides, which are looked up through p. In rank 2 the
                              // loop does not run and the offset stays 0.
                              for (std::size_t k = rank - 2; k-- > 0;) {
                                  offset += (rem % outShape[k]) * inStrides[static_cast<std::size_t>(p[k])];
                                  rem /= outShape[k];
                              }
                              const std::int64_t i0 = band * kTile, i1 = std::min(height, i0 + kTile);
                              Word* target = o + plane * height * width;
                              for (std::int64_t j0 = 0; j0 < width; j0 += kTile) {
                                  const std::int64_t j1 = std::min(width, j0 + kTile);
                                  for (std::int64_t i = i0; i < i1; ++i)
                                      for (std::int64_t j = j0; j < j1; ++j)
                                          target[i * width + j] = in[offset + i * rowStep + j * columnStep];
                              }
                          }
                      });
        return out;
    }
    // Reached when the last axis stays in place, or for rank 0, where the single element is copied
    // as one row with run 1.
    parallelRange(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(run, 1)), [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t row = lo; row < hi; ++row) {
            std::int64_t rem = row, offset = 0;
            for (std::size_t k = outerRank; k-- > 0;) {
                // rem is split by output sizes while the stride belongs to the matching input
                // axis, hence p[k] on one side only.
                offset += (rem % outShape[k]) * inStrides[static_cast<std::size_t>(p[k])];
                rem /= outShape[k];
            }
            if (run == 1) o[row] = in[offset];
            else std::memcpy(o + row * run, in + offset, static_cast<std::size_t>(run) * sizeof(Word));
        }
    });
    return out;
}

void transpose(OpContext& ctx) { ctx.setOutput(0, permute(ctx, ctx.tensor("x"), ctx.intList("perm"))); }

// Copies the box begin[k] + i*step[k], i < size[k] of x into a new tensor of shape `size`.
Tensor gatherBox(const Tensor& x, const std::vector<std::int64_t>& begin, const std::vector<std::int64_t>& step,
                 const std::vector<std::int64_t>& size) {
    return readBox(x, Box{begin, step, size});
}

// Accepts a negative begin counted from the end and a size of -1 for everything up to the end. On
// a dimension of 10, begin -3 and size -1 become begin 7 and size 3.
void sliceBySize(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    auto begin = ctx.intList("begin");
    auto size = ctx.intList("size");
    const std::size_t rank = x.rank();
    if (begin.size() != rank || size.size() != rank) ctx.fail("begin and size need one value per dimension");
    for (std::size_t k = 0; k < rank; ++k) {
        const std::int64_t d = x.shape()[k];
        // Must come before size is resolved, because the -1 case subtracts the final begin.
        if (begin[k] < 0) begin[k] += d;
        if (size[k] == -1) size[k] = d - begin[k];
        // begin may equal d, which allows an empty slice at the very end. Values still negative
        // after adding d are refused, not clamped.
        if (begin[k] < 0 || size[k] < 0 || begin[k] > d || begin[k] + size[k] > d)
            ctx.fail("slice begin " + shapeText(begin) + " size " + shapeText(size) + " is outside " + shapeText(x.shape()));
    }
    ctx.setOutput(0, gatherBox(x, begin, std::vector<std::int64_t>(rank, 1), size));
}

// Reads the box at full rank first and drops the squeezed axes afterwards by reshaping. That keeps
// the element count only if each dropped axis has size 1 in the box.
void sliceByIndex(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    std::vector<bool> squeezed;
    const Box box = indexBox(ctx, x.shape(), squeezed);
    std::vector<std::int64_t> outShape;
    for (std::size_t k = 0; k < box.size.size(); ++k)
        if (!squeezed[k]) outShape.push_back(box.size[k]);
    ctx.setOutput(0, readBox(x, box).reshaped(outShape));
}

// Joins values along one axis; all other dimensions must agree with the first value, whose element
// type the result takes.
void concat(OpContext& ctx) {
    auto values = ctx.tensors("values");
    if (values.empty()) ctx.fail("no values to join");
    const Tensor& first = *values[0];
    if (ctx.boolScalar("interleave", false)) ctx.fail("interleave is not supported");
    const auto axis = ctx.axis(ctx.intScalar("axis", 0), first.rank());
    auto shape = first.shape();
    // Starts at zero so that the loop below can add up every value's size here, the first one's
    // included.
    shape[static_cast<std::size_t>(axis)] = 0;
    for (const Tensor* v : values) {
        if (v->rank() != first.rank() || v->isFloat() != first.isFloat()) ctx.fail("values differ in rank or type");
        for (std::size_t k = 0; k < first.rank(); ++k)
            if (static_cast<std::int64_t>(k) != axis && v->shape()[k] != first.shape()[k])
                ctx.fail("values " + shapeText(first.shape()) + " and " + shapeText(v->shape()) + " do not join on axis " +
                         std::to_string(axis));
        shape[static_cast<std::size_t>(axis)] += v->shape()[static_cast<std::size_t>(axis)];
    }
    Tensor out = Tensor::empty(first.dtype(), shape);
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t k = 0; k < axis; ++k) outer *= shape[static_cast<std::size_t>(k)];
    for (std::size_t k = static_cast<std::size_t>(axis) + 1; k < shape.size(); ++k) inner *= shape[k];
    // Words in the result per outer index; each value supplies its own row of them, starting at
    // the offset at. Joining [2, 3] and [2, 1] on axis 1 gives outRow = 4 with rows of 3 and 1, so
    // the second value lands at words 3 and 7.
    const std::int64_t outRow = shape[static_cast<std::size_t>(axis)] * inner;
    std::int64_t at = 0;
    for (const Tensor* v : values) {
        const std::int64_t row = v->shape()[static_cast<std::size_t>(axis)] * inner;
        for (std::int64_t o = 0; o < outer; ++o)
            std::memcpy(out.i() + o * outRow + at, v->i() + o * row, static_cast<std::size_t>(row) * sizeof(Word));
        at += row;
    }
    ctx.setOutput(0, std::move(out));
}

// Cuts x along one axis into as many pieces as the step has outputs, with sizes either listed or
// equal.
void split(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    if (x.rank() == 0) ctx.fail("x needs at least one dimension");
    const auto axis = ctx.axis(ctx.intScalar("axis", 0), x.rank());
    const std::int64_t d = x.shape()[static_cast<std::size_t>(axis)];
    const std::size_t parts = ctx.outputCount();
    std::vector<std::int64_t> sizes;
    if (auto given = ctx.optionalIntList("split_sizes")) {
        sizes = *given;
    } else {
        const std::int64_t n = ctx.intScalar("num_splits", static_cast<std::int64_t>(parts));
        // Testing n first keeps the remainder from dividing by zero. A dimension of 12 in 3 parts
        // gives sizes {4, 4, 4}, while 5 parts are refused.
        if (n <= 0 || d % n != 0) ctx.fail("cannot split " + std::to_string(d) + " into " + std::to_string(n) + " equal parts");
        sizes.assign(static_cast<std::size_t>(n), d / n);
    }
    std::int64_t total = 0;
    for (auto s : sizes) {
        if (s < 0) ctx.fail("negative split size");
        total += s;
    }
    // The sizes must add up to exactly d, so the pieces cover the axis without gap or overlap. A
    // size of 0 is allowed and yields an empty output.
    if (sizes.size() != parts || total != d)
        ctx.fail("split sizes " + shapeText(sizes) + " do not fit dimension " + std::to_string(d) + " and " + std::to_string(parts) +
                 " outputs");
    std::vector<std::int64_t> begin(x.rank(), 0), step(x.rank(), 1);
    for (std::size_t i = 0; i < parts; ++i) {
        auto size = x.shape();
        size[static_cast<std::size_t>(axis)] = sizes[i];
        ctx.setOutput(i, gatherBox(x, begin, step, size));
        // Each piece begins where the one before ended: sizes {2, 5, 3} start at 0, 2 and 7.
        begin[static_cast<std::size_t>(axis)] += sizes[i];
    }
}

// Indices that are constants of the program may count from the end (-1 is the last);
// the operation's prepare step sees them and marks the step. Indices computed while
// predicting come from data (token ids, lengths read from downloaded metadata) and must lie
// in [0, n): a negative one is refused rather than read from the other end.
std::shared_ptr<const void> prepareGather(const PrepareContext& constants) {
    if (!constants.constant("indices")) return nullptr;
    static const bool constantIndices = true;
    // gather only asks whether this pointer is null, never what it points to. The target is a
    // static, so the deleter does nothing.
    return std::shared_ptr<const void>(&constantIndices, [](const void*) {});
}

// Replaces the chosen axis by the whole shape of indices: x of [5, 8] with indices of [2, 3] on
// axis 0 gives [2, 3, 8]. Scalar indices simply remove the axis.
void gather(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    const Tensor& indices = ctx.tensor("indices");
    if (!indices.isIntLike()) ctx.fail("indices must be integers");
    if (x.rank() == 0) ctx.fail("x needs at least one dimension");
    if (ctx.intScalar("batch_dims", 0) != 0) ctx.fail("batch_dims other than 0 are not supported");
    const bool fromEnd = ctx.prepared() != nullptr;
    const auto axis = ctx.axis(ctx.intScalar("axis", 0), x.rank());
    const std::int64_t d = x.shape()[static_cast<std::size_t>(axis)];
    std::vector<std::int64_t> shape(x.shape().begin(), x.shape().begin() + axis);
    shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
    shape.insert(shape.end(), x.shape().begin() + axis + 1, x.shape().end());
    const std::int64_t n = indices.count();
    // All indices are checked and resolved before anything is copied, so the copy loop can use
    // rows directly, and a bad index fails before the output is allocated.
    std::vector<std::int64_t> rows(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        std::int64_t index = indices.i()[j];
        // Adds d only once: with d = 5, a constant -1 becomes 4, but -6 becomes -1 and is refused
        // by the next test. The message quotes the index as it was given.
        if (index < 0 && fromEnd) index += d;
        if (index < 0 || index >= d)
            ctx.fail("index " + std::to_string(indices.i()[j]) + " is outside dimension " + std::to_string(d));
        rows[static_cast<std::size_t>(j)] = index;
    }
    Tensor out = Tensor::empty(x.dtype(), shape);
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t k = 0; k < axis; ++k) outer *= x.shape()[static_cast<std::size_t>(k)];
    for (std::size_t k = static_cast<std::size_t>(axis) + 1; k < x.rank(); ++k) inner *= x.shape()[k];
    // For each outer position, copies one block of inner words per index. Repeated indices just
    // copy the same block again.
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t j = 0; j < n; ++j)
            std::memcpy(out.i() + (o * n + j) * inner, x.i() + (o * d + rows[static_cast<std::size_t>(j)]) * inner,
                        static_cast<std::size_t>(inner) * sizeof(Word));
    ctx.setOutput(0, std::move(out));
}

// Extends the last dimensions by the given amounts, filling the new places with a constant, a
// mirror image or the nearest edge value. Pairs are ordered by dimension, so four values on a rank
// 4 tensor are before and after for axis 2, then for axis 3.
void pad(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    const auto padList = ctx.intList("pad");
    const std::string mode = ctx.string("mode", "constant");
    const double constant = ctx.floatScalar("constant_val", 0.0);
    const std::size_t rank = x.rank();
    if (padList.size() % 2 != 0 || padList.size() / 2 > rank) ctx.fail("pad must hold two values for each of the last dimensions");
    std::vector<std::int64_t> before(rank, 0), after(rank, 0), shape = x.shape();
    // Dimensions ahead of this one keep zero padding and pass through the same code.
    const std::size_t first = rank - padList.size() / 2;
    for (std::size_t k = first; k < rank; ++k) {
        before[k] = padList[2 * (k - first)];
        after[k] = padList[2 * (k - first) + 1];
        // Bounding both amounts before they are added keeps the new size from overflowing.
        if (before[k] < 0 || after[k] < 0 || before[k] > (1 << 24) || after[k] > (1 << 24))
            ctx.fail("pad values must be small and non-negative");
        // A mirror leaves out the edge element itself, so a dimension of 4 has only 3 elements to
        // reflect. Padding by 4 would ask for coordinate 4, which does not exist.
        if (mode == "reflect" && (before[k] >= x.shape()[k] || after[k] >= x.shape()[k]))
            ctx.fail("reflect padding must be smaller than the dimension");
        if (mode == "replicate" && x.shape()[k] == 0 && before[k] + after[k] > 0) ctx.fail("cannot replicate an empty dimension");
        shape[k] += before[k] + after[k];
    }
    if (mode != "constant" && mode != "reflect" && mode != "replicate") ctx.fail("unknown pad mode '" + mode + "'");
    Tensor out = Tensor::empty(x.dtype(), shape);
    const auto inStrides = rowMajorStrides(x.shape());
    // One word pattern written as is into either type: the float's bits are copied over unchanged,
    // while an integer tensor takes the truncated value.
    Word fill;
    if (x.isFloat()) {
        const float f = static_cast<float>(constant);
        std::memcpy(&fill, &f, sizeof fill);
    } else {
        fill = static_cast<Word>(constant);
    }
    // Row by row (a row = the innermost dimension): the source row of the outer coordinates,
    // then its middle copied whole and the padded ends filled or mirrored.
    const bool constantMode = mode == "constant", reflect = mode == "reflect";
    // Maps an output coordinate, already shifted by the padding, to the input coordinate it is
    // read from; -1 means take the fill. For d = 4, c = -2 gives 2 when reflecting, 0 when
    // replicating and -1 for constant; c = 5 gives 1, 3 and -1.
    auto source = [&](std::int64_t c, std::int64_t d) {
        if (c >= 0 && c < d) return c;
        if (constantMode) return std::int64_t{-1};
        if (reflect) return c < 0 ? -c : 2 * (d - 1) - c;
        return c < 0 ? std::int64_t{0} : d - 1;
    };
    // A rank 0 tensor is handled as one row of width 1, as it has no innermost dimension to read.
    const std::int64_t width = rank ? shape[rank - 1] : 1, inWidth = rank ? x.shape()[rank - 1] : 1;
    const std::int64_t left = rank ? before[rank - 1] : 0;
    const std::int64_t rows = width ? out.count() / width : 0;
    const Word* in = reinterpret_cast<const Word*>(x.i());
    Word* o = reinterpret_cast<Word*>(out.i());
    parallelRange(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(width, 1)), [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t row = lo; row < hi; ++row) {
            Word* line = o + row * width;
            std::int64_t rem = row, offset = 0;
            bool outside = false;
            // Walks the outer axes only, the innermost being handled below. One coordinate in the
            // constant border settles the whole row, so the loop stops there.
            for (std::size_t k = rank ? rank - 1 : 0; k-- > 0 && !outside;) {
                const std::int64_t c = source(rem % shape[k] - before[k], x.shape()[k]);
                rem /= shape[k];
                if (c < 0) outside = true;
                else offset += c * inStrides[k];
            }
            // An empty innermost dimension offers no source words either, so the row consists of
            // padding only.
            if (outside || (rank && inWidth == 0)) {
                std::fill(line, line + width, fill);
                continue;
            }
            if (!rank) {
                line[0] = in[0];
                continue;
            }
            const Word* src = in + offset;
            // Here w - left is negative, so source picks the left border rule. Row {1, 2, 3}
            // reflected with 2 before and 1 after becomes {3, 2, 1, 2, 3, 2}.
            for (std::int64_t w = 0; w < left; ++w) {
                const std::int64_t c = source(w - left, inWidth);
                line[w] = c < 0 ? fill : src[c];
            }
            std::memcpy(line + left, src, static_cast<std::size_t>(inWidth) * sizeof(Word));
            // Here w - left starts at inWidth, just past the last input element, so the right
            // border rule applies.
            for (std::int64_t w = left + inWidth; w < width; ++w) {
                const std::int64_t c = source(w - left, inWidth);
                line[w] = c < 0 ? fill : src[c];
            }
        }
    });
    ctx.setOutput(0, std::move(out));
}

// Inserts dimensions of size 1. Axes refer to positions in the result, not in x: [3, 4] with axes
// {0, -1} has newRank 4 and becomes [1, 3, 4, 1].
void expandDims(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    auto axes = ctx.intList("axes");
    const auto newRank = x.rank() + axes.size();
    std::vector<bool> inserted(newRank, false);
    for (auto a : axes) {
        const auto k = static_cast<std::size_t>(ctx.axis(a, newRank));
        if (inserted[k]) ctx.fail("axes repeat");
        inserted[k] = true;
    }
    std::vector<std::int64_t> shape;
    std::size_t from = 0;
    // from advances only at places that were not inserted. Repeats were refused above, so exactly
    // x.rank() such places remain and from never runs past the input shape.
    for (std::size_t k = 0; k < newRank; ++k) shape.push_back(inserted[k] ? 1 : x.shape()[from++]);
    ctx.setOutput(0, x.reshaped(shape));
}

// Removes the named dimensions, which must have size 1, or every dimension of size 1 if no axes
// are given. [1, 3, 1] becomes [3] without axes and [3, 1] with axes {0}.
void squeeze(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    std::vector<bool> drop(x.rank(), false);
    if (auto axes = ctx.optionalIntList("axes")) {
        for (auto a : *axes) {
            const auto k = static_cast<std::size_t>(ctx.axis(a, x.rank()));
            if (x.shape()[k] != 1) ctx.fail("cannot squeeze dimension " + std::to_string(k) + " of " + shapeText(x.shape()));
            drop[k] = true;
        }
    } else {
        for (std::size_t k = 0; k < x.rank(); ++k) drop[k] = x.shape()[k] == 1;
    }
    std::vector<std::int64_t> shape;
    for (std::size_t k = 0; k < x.rank(); ++k)
        if (!drop[k]) shape.push_back(x.shape()[k]);
    ctx.setOutput(0, x.reshaped(shape));
}

// Repeats x along each dimension by walking the output and looking up the source of every element.
// A repeat count of 0 gives an empty result.
void tile(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    const auto reps = ctx.intList("reps");
    if (reps.size() != x.rank()) ctx.fail("reps need one value per dimension");
    std::vector<std::int64_t> shape = x.shape();
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (reps[k] < 0) ctx.fail("negative reps");
        // Compares by division so that the product below cannot overflow; the zero test protects
        // the divisor.
        if (reps[k] != 0 && shape[k] > kMaxElements / reps[k]) ctx.fail("reps " + shapeText(reps) + " make the result too large");
        shape[k] *= reps[k];
    }
    Tensor out = Tensor::empty(x.dtype(), shape);
    const auto inStrides = rowMajorStrides(x.shape());
    for (std::int64_t e = 0; e < out.count(); ++e) {
        std::int64_t rem = e, offset = 0;
        for (std::size_t k = shape.size(); k-- > 0;) {
            // The remainder wraps the output coordinate back into the input: size 3 repeated twice
            // reads 0, 1, 2, 0, 1, 2. The loop runs only for a non-empty output, so neither
            // divisor is zero.
            offset += ((rem % shape[k]) % x.shape()[k]) * inStrides[k];
            rem /= shape[k];
        }
        out.i()[e] = x.i()[offset];
    }
    ctx.setOutput(0, std::move(out));
}

// Joins tensors of equal shape along a new axis, unlike concat, which extends an existing one.
void stack(OpContext& ctx) {
    auto values = ctx.tensors("values");
    if (values.empty()) ctx.fail("no values to stack");
    const Tensor& first = *values[0];
    // The axis counts within the enlarged rank, so it may also lie behind the last input
    // dimension.
    const auto axis = ctx.axis(ctx.intScalar("axis", 0), first.rank() + 1);
    for (const Tensor* v : values)
        if (v->shape() != first.shape() || v->isFloat() != first.isFloat()) ctx.fail("values differ in shape or type");
    auto shape = first.shape();
    shape.insert(shape.begin() + axis, static_cast<std::int64_t>(values.size()));
    Tensor out = Tensor::empty(first.dtype(), shape);
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t k = 0; k < axis; ++k) outer *= first.shape()[static_cast<std::size_t>(k)];
    // Starts at axis itself, not behind it, because the new axis goes in front of that input
    // dimension.
    for (std::size_t k = static_cast<std::size_t>(axis); k < first.rank(); ++k) inner *= first.shape()[k];
    const auto n = static_cast<std::int64_t>(values.size());
    // Alternates between the values for each outer position. Two inputs of [3] stacked on axis 1
    // have outer = 3 and inner = 1, so their words interleave into [3, 2].
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t j = 0; j < n; ++j)
            std::memcpy(out.i() + (o * n + j) * inner, values[static_cast<std::size_t>(j)]->i() + o * inner,
                        static_cast<std::size_t>(inner) * sizeof(Word));
    ctx.setOutput(0, std::move(out));
}

void identity(OpContext& ctx) { ctx.setOutput(0, ctx.tensor("x")); }

void shapeOf(OpContext& ctx) {
    const Tensor& x = ctx.tensor("x");
    Tensor out = Tensor::empty(DType::i32, {static_cast<std::int64_t>(x.rank())});
    for (std::size_t k = 0; k < x.rank(); ++k) out.i()[k] = static_cast<std::int32_t>(x.shape()[k]);
    ctx.setOutput(0, std::move(out));
}

} // namespace

void registerShapeOps(OpTable& t) {
    t["reshape"] = {reshape, {"x", "shape"}, {}};
    t["transpose"] = {transpose, {"x", "perm"}, {}};
    t["slice_by_size"] = {sliceBySize, {"x", "begin", "size"}, {}};
    t["slice_by_index"] = {sliceByIndex, {"x", "begin", "end"}, {"stride", "begin_mask", "end_mask", "squeeze_mask"}};
    t["concat"] = {concat, {"values", "axis"}, {"interleave"}};
    // The -1 stands where gather has its 1: split has no fixed number of outputs and follows
    // ctx.outputCount().
    t["split"] = {split, {"x"}, {"num_splits", "split_sizes", "axis"}, -1};
    // prepareGather supplies the marker without which gather refuses negative indices.
    t["gather"] = {gather, {"x", "indices"}, {"axis", "batch_dims", "validate_indices"}, 1, prepareGather};
    t["pad"] = {pad, {"x", "pad"}, {"mode", "constant_val"}};
    t["expand_dims"] = {expandDims, {"x", "axes"}, {}};
    t["squeeze"] = {squeeze, {"x"}, {"axes"}};
    t["tile"] = {tile, {"x", "reps"}, {}};
    t["stack"] = {stack, {"values", "axis"}, {}};
    t["identity"] = {identity, {"x"}, {}};
    t["shape"] = {shapeOf, {"x"}, {}};
}

} // namespace tolvek::ml::rt
