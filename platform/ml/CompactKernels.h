#pragma once

#include "platform/ml/CompactMatrix.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// The runtime's product kernels on compact weights, per instruction set (internal to the
// model runtime; CompactProduct.h is the interface the operations use).
//
// Weights are packed once into panels of `width` columns that keep the stored width:
//   f32     [k][width] floats           (fp32 weights)
//   s8      [k][width] int8 codes       (int8/uint8 affine weights, fp32 activations)
//   h16     [k][width] halves           (fp16 weights)
//   b16     [k][width] bfloat16s        (bf16 weights)
//   index8  [k][width] table indices    (palettized weights)
//   dot8    [ceil(k/4)][width][4] int8  (int8 weights times activations quantised per row)
// Dequantisation happens in registers, one depth step of a tile at a time: codes are widened
// to floats (or looked up in the table) and the per-column scale and zero point are applied
// to the finished sums.
namespace tolvek::ml::kernels {

enum class Format : std::uint8_t { f32, s8, h16, b16, index8, dot8 };

struct Panels {
    Format format = Format::f32;
    int width = 0;
    std::int64_t n = 0, k = 0, panelCount = 0;
    std::size_t panelBytes = 0;
    std::shared_ptr<std::uint8_t> memory;
    // Per column, padded to panelCount * width; empty when the format needs none.
    std::vector<float> scale, zero; // value = (stored - zero) * scale
    std::vector<float> columnTerm;  // dot8: (sum of the column's codes) - k * zero
    std::vector<float> table;       // index8
    const std::uint8_t* panel(std::int64_t i) const { return memory.get() + static_cast<std::size_t>(i) * panelBytes; }
};

// A row of activations quantised for dot8: value ≈ low + scale * code, codes 0..255, the
// grid shifted per row (see rowQuantity).
struct RowQuantity {
    float scale = 0, low = 0;
    std::int32_t sum = 0; // of the codes
    // What the tile's codes of this row were lessened by (see KernelSet::centredCodes); 0
    // when the tile holds the codes as quantised.
    std::int32_t offset = 0;
};

// One tile (rows x width columns) of a float format over one depth slice.
struct FloatTile {
    const float* a = nullptr;        // [span][rows]
    const std::uint8_t* b = nullptr; // the panel at the slice's first depth
    std::int64_t span = 0;
    float* c = nullptr;
    std::int64_t ldc = 0;
    int rows = 0, columns = 0;
    bool accumulate = false; // add to c: not the first slice
    bool last = false;       // apply zero point, scale and bias: the last slice
    // From the tile's first column; any may be null.
    const float* scale = nullptr;
    const float* zero = nullptr;
    const float* bias = nullptr;
    const float* rowSum = nullptr; // [rows] sums of the activations, when `zero` is given
    const float* table = nullptr;
    int tableSize = 0;
};

// One dot8 tile over the whole depth: c = scale * (rowScale * (dot - zero * rowSum) +
// rowLow * columnTerm) + bias, evaluated in exactly that order on every path.
struct DotTile {
    const std::uint8_t* a = nullptr; // [quads][rows][4] codes
    const std::uint8_t* b = nullptr; // [quads][width][4] codes
    std::int64_t quads = 0;
    float* c = nullptr;
    std::int64_t ldc = 0;
    int rows = 0, columns = 0;
    const RowQuantity* rowQuantities = nullptr;
    const float* scale = nullptr;
    const float* zero = nullptr;
    const float* columnTerm = nullptr;
    const float* bias = nullptr; // may be null
    // The codes are centred (signed, each row's less its offset; see KernelSet::centredCodes),
    // and the columns' sums of W's codes are given.
    bool centred = false;
    const std::int32_t* columnSum = nullptr;
};

struct KernelSet {
    int rows = 0;  // most rows of a tile
    int width = 0; // columns of a panel
    void (*floatTile)(Format format, const FloatTile& tile) = nullptr;
    // With `dotInstructions` the tile uses VNNI (AVX-VNNI); without, its emulation.
    void (*dotTile)(const DotTile& tile, bool dotInstructions) = nullptr;
    // Smallest and largest value of a row, NaNs left out (+inf and -inf when none).
    void (*rowRange)(const float* x, std::int64_t count, float& low, float& high) = nullptr;
    // codes[i] = round-to-even(clamp((x[i] - low) * inverse, 0, 255)), NaN giving 0; returns
    // the sum of the codes.
    std::int32_t (*quantizeRow)(const float* x, std::int64_t count, float low, float inverse, std::uint8_t* codes) = nullptr;
    // Optional: formats whose tiles run faster on a depth slice widened to fp32 once and
    // shared by every row block than on codes widened in each tile (a table too large for a
    // register costs a gather per element and tile). `widenSlice` writes the slice of `tile.b`
    // ([span][width] floats) to `out`; the tiles then run as f32 (a tile is never given a
    // slice of a format it widens).
    bool (*widens)(Format format, int tableSize) = nullptr;
    void (*widenSlice)(Format format, const FloatTile& tile, float* out) = nullptr;
    // Whether the dot8 tiles without dot-product instructions run faster on centred codes:
    // each row's codes less 127 or 128 as signed bytes of at most 127 in size, where a row's
    // codes span at most 254 steps (they do but for rounding at the grid's edge; see
    // centreBlock). The tiles then give the same sums.
    bool centredCodes = false;
};

// One tile function per row count 1..rows: `pick.template operator()<r>()` gives the one
// for r rows (a template lambda), so each instruction set writes its tables in one line.
template <int rows, class Pick>
auto rowTable(Pick pick) {
    return [&]<int... r>(std::integer_sequence<int, r...>) { return std::array{pick.template operator()<r + 1>()...}; }
    (std::make_integer_sequence<int, rows>());
}

// Null when this build has no such kernels (not x86-64).
const KernelSet* avx512Kernels();
const KernelSet* avx2Kernels();

// Depths up to this keep dot8's int32 sums of 8-bit products exact.
inline constexpr std::int64_t kMaxDot8Depth = std::int64_t{1} << 16;

// Bytes after a matrix's last panel that tiles may load (whole vectors at a panel's end).
inline constexpr std::size_t kPanelSlack = 64;
// The panels' format, width, counts and bytes, without memory or per-column values.
Panels panelShape(const KernelSet& set, const CompactMatrix& w, Format format);

// Packs W for `set` in `format`, spread over the runtime's threads: a model's weight into
// memory of its own, an operand of one call into memory of the tensor storage pool.
enum class PanelLifetime { model, call };
Panels packPanels(const KernelSet& set, const CompactMatrix& w, Format format, PanelLifetime lifetime);
// c[m, n] = a[m, k] · Wᵀ (+ bias[n]) over panels of a float format, or of dot8 with the rows
// of `a` quantised on the way; spread over the runtime's threads.
void floatProduct(const KernelSet& set, const Panels& w, const float* a, std::int64_t m, const float* bias, float* c);
void dotProduct(const KernelSet& set, const Panels& w, const float* a, std::int64_t m, const float* bias, float* c,
                bool dotInstructions);

// The pieces of dot8 every path shares, so the scalar path gives the same bits:
// W's codes as int8 (uint8 codes and their zero point move down by 128), a column's code
// sum less k times its zero point, a row's quantisation (`set` null: plain loops; `row` is
// the row's index in its product), and the epilogue in its one order of steps.
std::int32_t signedCode(const CompactMatrix& w, std::int64_t col, std::int64_t p);
std::int32_t signedZero(const CompactMatrix& w, std::int64_t col);
float columnTerm(const CompactMatrix& w, std::int64_t col);
RowQuantity quantizeRow(const KernelSet* set, const float* x, std::int64_t k, std::uint8_t* codes, std::int64_t row);
// Centres the codes of a block's rows ([count][span], the first `k` of each a row's codes, the
// rest zeros) in place for the tiles that take centred codes, each row's offset going to its
// quantity, when every row's codes span at most 254 steps; else leaves the codes as they are,
// the offsets 0, and returns false.
bool centreBlock(std::uint8_t* codes, std::int64_t count, std::int64_t span, std::int64_t k, RowQuantity* quantities);
// Scale and offset of row `row` from its range, and the inverse step its codes are made with.
RowQuantity rowQuantity(float low, float high, std::int64_t row, float& inverse);
float dotResult(std::int32_t dot, const RowQuantity& q, float scale, float zero, float term, const float* bias, std::int64_t col);

} // namespace tolvek::ml::kernels
