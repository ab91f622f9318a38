/*
 * Turns begin/end/stride arguments into a box of start, step and size per dimension, then copies
 * the elements of such a box out of a tensor or back into one. indexBox does the checking and
 * clamping, so the copying functions do no bounds checks and rely on a box that fits the tensor.
 * Both number the innermost rows of the box and derive each row's tensor offset from its number,
 * while the other side is packed densely.
 */
#include "platform/ml/ops/Boxes.h"

#include "platform/ml/Threading.h"

#include <algorithm>
#include <cstring>

namespace tolvek::ml::rt {

// Works from the last dimension back, so shape {2, 3, 4} gives {12, 4, 1}; a scalar's empty shape
// gives an empty list.
std::vector<std::int64_t> rowMajorStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> s(shape.size(), 1);
    for (std::size_t k = shape.size(); k-- > 1;) s[k - 1] = s[k] * shape[k];
    return s;
}

Box indexBox(const OpContext& ctx, const std::vector<std::int64_t>& shape, std::vector<bool>& squeezed) {
    const std::size_t rank = shape.size();
    auto begin = ctx.intList("begin");
    auto end = ctx.intList("end");
    auto stride = ctx.optionalIntList("stride").value_or(std::vector<std::int64_t>(rank, 1));
    auto boolList = [&](const char* name) {
        std::vector<bool> flags(rank, false);
        if (ctx.has(name)) {
            const Tensor& t = ctx.tensor(name);
            if (static_cast<std::size_t>(t.count()) != rank) ctx.fail(std::string(name) + " needs one value per dimension");
            for (std::size_t k = 0; k < rank; ++k) flags[k] = t.i()[k] != 0;
        }
        return flags;
    };
    // An absent mask counts as all false, so plain begin and end values apply.
    const auto beginMask = boolList("begin_mask"), endMask = boolList("end_mask");
    squeezed = boolList("squeeze_mask");
    if (begin.size() != rank || end.size() != rank || stride.size() != rank)
        ctx.fail("begin, end and stride need one value per dimension");
    Box box{std::vector<std::int64_t>(rank), stride, std::vector<std::int64_t>(rank)};
    for (std::size_t k = 0; k < rank; ++k) {
        const std::int64_t d = shape[k], s = stride[k];
        if (s == 0) ctx.fail("stride 0");
        std::int64_t b = begin[k], e = end[k];
        if (b < 0) b += d;
        if (e < 0) e += d;
        if (s > 0) {
            b = beginMask[k] ? 0 : std::clamp<std::int64_t>(b, 0, d);
            e = endMask[k] ? d : std::clamp<std::int64_t>(e, 0, d);
            // Rounds up so that a partial last step still counts: d = 10, begin -3, end 10, stride
            // 2 gives b = 7, e = 10 and size 2, elements 7 and 9.
            box.size[k] = e > b ? (e - b + s - 1) / s : 0;
        } else {
            // Walking backwards, the exclusive end may be -1, the position before element 0. An
            // end given as -1 has already become d - 1, so reaching element 0 takes the end mask
            // or a value below -d.
            b = beginMask[k] ? d - 1 : std::clamp<std::int64_t>(b, -1, d - 1);
            e = endMask[k] ? -1 : std::clamp<std::int64_t>(e, -1, d - 1);
            box.size[k] = b > e ? (b - e + (-s) - 1) / (-s) : 0;
        }
        box.begin[k] = b;
        if (squeezed[k] && box.size[k] != 1) ctx.fail("squeezed dimension " + std::to_string(k) + " does not have size 1");
    }
    return box;
}

Tensor readBox(const Tensor& x, const Box& box) {
    Tensor out = Tensor::empty(x.dtype(), box.size);
    const auto inStrides = rowMajorStrides(x.shape());
    const std::size_t rank = box.size.size();
    const Word* in = reinterpret_cast<const Word*>(x.i());
    Word* o = reinterpret_cast<Word*>(out.i());
    if (rank == 0) {
        o[0] = in[0];
        return out;
    }
    const std::int64_t inner = box.size[rank - 1];
    // An empty box gives zero rows here, so the remainders by box.size below never divide by zero.
    const std::int64_t rows = inner ? out.count() / inner : 0;
    const std::int64_t s = box.step[rank - 1];
    parallelRange(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(inner, 1)), [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t row = lo; row < hi; ++row) {
            std::int64_t rem = row, offset = 0;
            // Peels the row number into indices, last outer dimension first: with box.size {2, 3,
            // 4}, row 4 is index 1 in dimension 1 and index 1 in dimension 0. Rows depend only on
            // their number, so ranges can run in parallel.
            for (std::size_t k = rank - 1; k-- > 0;) {
                offset += (box.begin[k] + (rem % box.size[k]) * box.step[k]) * inStrides[k];
                rem /= box.size[k];
            }
            offset += box.begin[rank - 1];
            if (s == 1) std::memcpy(o + row * inner, in + offset, static_cast<std::size_t>(inner) * sizeof(Word));
            else
                for (std::int64_t i = 0; i < inner; ++i) o[row * inner + i] = in[offset + i * s];
        }
    });
    return out;
}

void writeBox(Tensor& target, const Box& box, const Tensor& values) {
    const auto strides = rowMajorStrides(target.shape());
    const std::size_t rank = box.size.size();
    const std::int64_t inner = rank ? box.size[rank - 1] : 1;
    const std::int64_t s = rank ? box.step[rank - 1] : 1;
    Word* out = reinterpret_cast<Word*>(target.i());
    const Word* in = reinterpret_cast<const Word*>(values.i());
    if (rank == 0) {
        out[0] = in[0];
        return;
    }
    // Rows are written one after another, and an empty box writes nothing.
    forEachBoxRow(box, strides, [&](std::int64_t row, std::int64_t offset) {
        for (std::int64_t i = 0; i < inner; ++i) out[offset + i * s] = in[row * inner + i];
    });
}

} // namespace tolvek::ml::rt
