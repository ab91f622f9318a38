// The drivers of the compact products: packing weights into panels, quantising rows of
// activations, and spreading the tiles of a product over the runtime's threads.
#include "platform/ml/CompactKernels.h"

#include "platform/ml/LargePages.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/Tensor.h"
#include "platform/ml/Threading.h"
#include "platform/ml/WeightFile.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tolvek::ml::kernels {

namespace {

constexpr std::int64_t kDepthSlice = 512; // products summed per pass of a float tile
constexpr std::int64_t kGroupBlocks = 16; // row blocks whose slice stays in L2 for a pass

// Scratch from the tensor storage pool: the same sizes come back every call.
template <class T>
T* scratch(rt::Tensor& holder, std::int64_t count) {
    holder = rt::Tensor::empty(rt::DType::f32, {std::max<std::int64_t>(1, (count * static_cast<std::int64_t>(sizeof(T)) + 3) / 4)});
    return reinterpret_cast<T*>(holder.f());
}

} // namespace

// The signed 8-bit code of an affine weight element and its zero point on the same footing
// (uint8 codes move down by 128, so the kernels only ever see int8).
std::int32_t signedCode(const CompactMatrix& w, std::int64_t col, std::int64_t p) {
    return w.code(col, p) - (w.unsignedCodes ? 128 : 0);
}

std::int32_t signedZero(const CompactMatrix& w, std::int64_t col) { return w.zeroAt(col, 0) - (w.unsignedCodes ? 128 : 0); }

float columnTerm(const CompactMatrix& w, std::int64_t col) {
    std::int64_t sum = 0;
    for (std::int64_t p = 0; p < w.k; ++p) sum += signedCode(w, col, p);
    return static_cast<float>(sum - w.k * static_cast<std::int64_t>(signedZero(w, col)));
}

namespace {

void rowRangeReference(const float* x, std::int64_t count, float& low, float& high) {
    low = std::numeric_limits<float>::infinity();
    high = -low;
    for (std::int64_t i = 0; i < count; ++i) {
        if (x[i] < low) low = x[i];
        if (x[i] > high) high = x[i];
    }
}

std::int32_t quantizeCodesReference(const float* x, std::int64_t count, float low, float inverse, std::uint8_t* codes) {
    std::int32_t sum = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        float v = (x[i] - low) * inverse;
        v = v > 0.0f ? v : 0.0f; // NaN gives 0
        v = v < 255.0f ? v : 255.0f;
        codes[i] = static_cast<std::uint8_t>(std::nearbyint(v));
        sum += codes[i];
    }
    return sum;
}

} // namespace

// Rows that are nearly alike (an attention context over frames that attend alike) would
// round alike, and their shared rounding error would survive every later average over rows
// or frames. So each row's grid of codes is shifted by its own fraction of a step, spread
// evenly over the rows by the golden ratio; the grid spans 254 steps, so no shift pushes a
// code past 255. A constant (or empty, or non-finite) row gets scale 0 and codes 0, so it
// comes back as `low` exactly.
RowQuantity rowQuantity(float low, float high, std::int64_t row, float& inverse) {
    RowQuantity q;
    const float span = high - low;
    if (!(span > 0.0f) || !std::isfinite(span)) {
        q.scale = 0.0f;
        q.low = std::isfinite(low) ? low : 0.0f;
        inverse = 0.0f;
        return q;
    }
    const float shift = static_cast<float>((static_cast<std::uint32_t>(row) * 0x9E3779B9u) >> 8) * 0x1p-24f; // [0, 1)
    q.scale = span / 254.0f;
    q.low = low - q.scale * shift;
    inverse = 254.0f / span;
    return q;
}

RowQuantity quantizeRow(const KernelSet* set, const float* x, std::int64_t k, std::uint8_t* codes, std::int64_t row) {
    float low = 0, high = 0, inverse = 0;
    if (set) set->rowRange(x, k, low, high);
    else rowRangeReference(x, k, low, high);
    RowQuantity q = rowQuantity(low, high, row, inverse);
    q.sum = set ? set->quantizeRow(x, k, q.low, inverse, codes) : quantizeCodesReference(x, k, q.low, inverse, codes);
    return q;
}

namespace {

// The smallest and largest of n codes, sixteen at a time where the processor allows.
std::pair<std::uint8_t, std::uint8_t> codeRange(const std::uint8_t* codes, std::int64_t n) {
    std::uint8_t low = 255, high = 0;
    std::int64_t i = 0;
#if defined(__x86_64__)
    if (n >= 16) {
        __m128i lows = _mm_set1_epi8(-1), highs = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
            lows = _mm_min_epu8(lows, v);
            highs = _mm_max_epu8(highs, v);
        }
        alignas(16) std::uint8_t l[16], h[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(l), lows);
        _mm_store_si128(reinterpret_cast<__m128i*>(h), highs);
        low = *std::min_element(l, l + 16);
        high = *std::max_element(h, h + 16);
    }
#endif
    for (; i < n; ++i) low = std::min(low, codes[i]), high = std::max(high, codes[i]);
    return {low, high};
}

void subtractFromCodes(std::uint8_t* codes, std::int64_t n, std::uint8_t offset) {
    std::int64_t i = 0;
#if defined(__x86_64__)
    const __m128i by = _mm_set1_epi8(static_cast<char>(offset));
    for (; i + 16 <= n; i += 16) {
        auto* at = reinterpret_cast<__m128i*>(codes + i);
        _mm_storeu_si128(at, _mm_sub_epi8(_mm_loadu_si128(at), by));
    }
#endif
    for (; i < n; ++i) codes[i] = static_cast<std::uint8_t>(codes[i] - offset);
}

} // namespace

bool centreBlock(std::uint8_t* codes, std::int64_t count, std::int64_t span, std::int64_t k, RowQuantity* quantities) {
    // One look at each row: its offset is kept in its quantity until every row is known to fit.
    for (std::int64_t r = 0; r < count; ++r) {
        const auto [low, high] = codeRange(codes + r * span, k);
        if (k > 0 && high - low > 254) {
            for (std::int64_t done = 0; done < r; ++done) quantities[done].offset = 0;
            return false;
        }
        // Codes of 0 to 254 less 127, or of 1 to 255 less 128: signed bytes from -127 to 127.
        quantities[r].offset = k > 0 && high == 255 ? 128 : 127;
    }
    for (std::int64_t r = 0; r < count; ++r)
        subtractFromCodes(codes + r * span, span, static_cast<std::uint8_t>(quantities[r].offset));
    return true;
}

// The dot8 epilogue in the order every kernel evaluates it.
float dotResult(std::int32_t dot, const RowQuantity& q, float scale, float zero, float term, const float* bias, std::int64_t col) {
    float v = static_cast<float>(dot);
    v = v - zero * static_cast<float>(q.sum);
    v = q.scale * v + q.low * term;
    v = scale * v;
    if (bias) v = v + bias[col];
    return v;
}

namespace {

std::size_t elementBytes(Format format) {
    switch (format) {
    case Format::f32: return 4;
    case Format::h16:
    case Format::b16: return 2;
    default: return 1;
    }
}

// Fills every panel: `put(destination, col, p)` writes W's element (col, p) in the format.
template <class Put>
void fillPanels(const Panels& panels, bool zeroed, const CompactMatrix& w, std::size_t bytes, Put put) {
    const std::int64_t width = panels.width;
    parallelRange(panels.panelCount, 1, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t panel = lo; panel < hi; ++panel) {
            std::uint8_t* out = panels.memory.get() + static_cast<std::size_t>(panel) * panels.panelBytes;
            const std::int64_t columns = std::min(width, w.n - panel * width);
            if (!zeroed) std::memset(out, 0, panels.panelBytes);
            // Short runs of each weight row at a time: whole cache lines in, a small region out.
            const std::int64_t run = w.depthStride == 1 ? 64 : 1;
            for (std::int64_t p0 = 0; p0 < w.k; p0 += run) {
                const std::int64_t p1 = std::min(w.k, p0 + run);
                for (std::int64_t j = 0; j < columns; ++j)
                    for (std::int64_t p = p0; p < p1; ++p)
                        put(out + static_cast<std::size_t>(p * width + j) * bytes, panel * width + j, p);
            }
        }
    });
}

// The fast way for W's rows lying whole in memory (a linear layer's weight): short runs of
// each row at a time, whole cache lines in and a small region out; `convert` maps a stored
// element of type T to its panel form.
template <class T, class Convert>
void packRows(const Panels& panels, bool zeroed, const CompactMatrix& w, Convert convert) {
    const std::int64_t width = panels.width;
    parallelRange(panels.panelCount, 1, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t panel = lo; panel < hi; ++panel) {
            T* out = reinterpret_cast<T*>(panels.memory.get() + static_cast<std::size_t>(panel) * panels.panelBytes);
            if (!zeroed) std::memset(out, 0, panels.panelBytes);
            const std::int64_t columns = std::min(width, w.n - panel * width);
            for (std::int64_t p0 = 0; p0 < w.k; p0 += 64) {
                const std::int64_t p1 = std::min(w.k, p0 + 64);
                for (std::int64_t j = 0; j < columns; ++j) {
                    T row[64];
                    std::memcpy(row, w.data + static_cast<std::size_t>((panel * width + j) * w.colStride + p0) * sizeof(T),
                                static_cast<std::size_t>(p1 - p0) * sizeof(T));
                    for (std::int64_t p = p0; p < p1; ++p) out[p * width + j] = convert(row[p - p0]);
                }
            }
        }
    });
}

// int8 codes (uint8 ones less 128: `flip` 0x80) of W's rows lying whole: each group of 16
// columns goes 16 depths at a time through a 16 x 16 byte transpose in registers; the last
// columns and depths of a panel byte by byte.
void packByteRows(const Panels& panels, bool zeroed, const CompactMatrix& w, std::uint8_t flip) {
    const std::int64_t width = panels.width;
    parallelRange(panels.panelCount, 1, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t panel = lo; panel < hi; ++panel) {
            std::uint8_t* out = panels.memory.get() + static_cast<std::size_t>(panel) * panels.panelBytes;
            if (!zeroed) std::memset(out, 0, panels.panelBytes);
            const std::int64_t first = panel * width, columns = std::min(width, w.n - first);
            const auto source = [&](std::int64_t j, std::int64_t p) { return w.data[(first + j) * w.colStride + p]; };
            std::int64_t groups = 0, depth = 0; // what the transposes covered
#if defined(__x86_64__)
            groups = columns / 16 * 16;
            depth = w.k / 16 * 16;
            const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
            for (std::int64_t j0 = 0; j0 < groups; j0 += 16)
                for (std::int64_t p0 = 0; p0 < depth; p0 += 16) {
                    __m128i x[16], y[16];
                    for (int j = 0; j < 16; ++j)
                        x[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.data + (first + j0 + j) * w.colStride + p0));
                    // Four perfect shuffles of the 16 rows transpose them.
                    for (int round = 0; round < 4; ++round) {
                        for (int i = 0; i < 8; ++i) {
                            y[2 * i] = _mm_unpacklo_epi8(x[i], x[i + 8]);
                            y[2 * i + 1] = _mm_unpackhi_epi8(x[i], x[i + 8]);
                        }
                        std::copy(y, y + 16, x);
                    }
                    for (int p = 0; p < 16; ++p)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (p0 + p) * width + j0), _mm_xor_si128(x[p], flips));
                }
#endif
            for (std::int64_t j = 0; j < columns; ++j)
                for (std::int64_t p = j < groups ? depth : 0; p < w.k; ++p)
                    out[p * width + j] = static_cast<std::uint8_t>(source(j, p) ^ flip);
        }
    });
}

// The weight with its bytes in this process's own memory: a weight lying in a mapped file is
// read out of the file in pieces spread over the runtime's threads (see WeightMapping), into
// storage of the tensor pool that the next weight of its size reuses.
const CompactMatrix& inMemory(const CompactMatrix& w, CompactMatrix& copy, rt::Tensor& holder) {
    if (!w.mapping || w.bytes == 0) return w;
    holder = rt::Tensor::bytes(w.bytes);
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    parallelRange(static_cast<std::int64_t>((w.bytes + kPiece - 1) / kPiece), 1, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t piece = lo; piece < hi; ++piece) {
            const std::size_t offset = static_cast<std::size_t>(piece) * kPiece;
            w.mapping->copy(w.data + offset, std::min(kPiece, w.bytes - offset), holder.raw() + offset);
        }
    });
    copy = w;
    copy.data = holder.raw();
    copy.mapping = nullptr;
    return copy;
}

// dot8 panels of W's rows lying whole (uint8 codes less 128: `flip` in every byte): groups of
// four columns go sixteen depths at a time through a 4 x 4 transpose of their quads in
// registers, and each column's code sum comes from the same loads; the last columns and
// depths of a panel go quad by quad.
void packDotRows(Panels& panels, bool zeroed, const CompactMatrix& w, std::uint8_t flip) {
    const std::int64_t width = panels.width, k = w.k;
    parallelRange(panels.panelCount, 1, [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t panel = lo; panel < hi; ++panel) {
            std::uint8_t* out = panels.memory.get() + static_cast<std::size_t>(panel) * panels.panelBytes;
            if (!zeroed) std::memset(out, 0, panels.panelBytes);
            const std::int64_t first = panel * width, columns = std::min(width, w.n - first);
            std::vector<std::int64_t> sums(static_cast<std::size_t>(columns), 0);
            std::int64_t depth = 0, groups = 0;
#if defined(__x86_64__)
            depth = k / 16 * 16;
            groups = columns / 4 * 4;
            const __m128i flips = _mm_set1_epi8(static_cast<char>(flip)), bias = _mm_set1_epi8(static_cast<char>(0x80));
            for (std::int64_t j0 = 0; j0 < groups; j0 += 4) {
                const std::uint8_t* src[4];
                for (int c = 0; c < 4; ++c) src[c] = w.data + (first + j0 + c) * w.colStride;
                __m128i total[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
                for (std::int64_t p0 = 0; p0 < depth; p0 += 16) {
                    __m128i x[4];
                    for (int c = 0; c < 4; ++c) {
                        x[c] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src[c] + p0)), flips);
                        // Unsigned byte sums of the codes moved up by 128: the signed sum plus 128 a byte.
                        total[c] = _mm_add_epi64(total[c], _mm_sad_epu8(_mm_xor_si128(x[c], bias), _mm_setzero_si128()));
                    }
                    const __m128i t0 = _mm_unpacklo_epi32(x[0], x[1]), t1 = _mm_unpackhi_epi32(x[0], x[1]);
                    const __m128i t2 = _mm_unpacklo_epi32(x[2], x[3]), t3 = _mm_unpackhi_epi32(x[2], x[3]);
                    const __m128i quads[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2), _mm_unpacklo_epi64(t1, t3),
                                              _mm_unpackhi_epi64(t1, t3)};
                    for (int q = 0; q < 4; ++q)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ((p0 / 4 + q) * width + j0) * 4), quads[q]);
                }
                for (int c = 0; c < 4; ++c)
                    sums[static_cast<std::size_t>(j0 + c)] =
                        _mm_cvtsi128_si64(total[c]) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(total[c], total[c])) - 128 * depth;
            }
#endif
            for (std::int64_t j = 0; j < columns; ++j) {
                const std::uint8_t* src = w.data + (first + j) * w.colStride;
                for (std::int64_t p = j < groups ? depth : 0; p < k; ++p) {
                    const auto code = static_cast<std::uint8_t>(src[p] ^ flip);
                    out[((p / 4) * width + j) * 4 + p % 4] = code;
                    sums[static_cast<std::size_t>(j)] += static_cast<std::int8_t>(code);
                }
                panels.columnTerm[static_cast<std::size_t>(first + j)] =
                    static_cast<float>(sums[static_cast<std::size_t>(j)] - k * static_cast<std::int64_t>(signedZero(w, first + j)));
            }
        }
    });
}

} // namespace

Panels panelShape(const KernelSet& set, const CompactMatrix& w, Format format) {
    Panels panels;
    panels.format = format;
    panels.width = set.width;
    panels.n = w.n;
    panels.k = w.k;
    panels.panelCount = (w.n + set.width - 1) / set.width;
    const std::int64_t depth = format == Format::dot8 ? (w.k + 3) / 4 * 4 : w.k;
    panels.panelBytes = static_cast<std::size_t>(depth * set.width) * elementBytes(format);
    return panels;
}

Panels packPanels(const KernelSet& set, const CompactMatrix& stored, Format format, PanelLifetime lifetime) {
    CompactMatrix copy;
    rt::Tensor staging;
    const CompactMatrix& w = inMemory(stored, copy, staging);
    Panels panels = panelShape(set, w, format);
    const std::int64_t padded = panels.panelCount * set.width;
    const std::size_t total = panels.panelBytes * static_cast<std::size_t>(panels.panelCount) + kPanelSlack;
    bool zeroed = false; // fresh pages from the system need no clearing
    if (lifetime == PanelLifetime::call) {
        // From the tensor storage pool: operands packed during a prediction (attention's keys
        // and values) reuse the same blocks every call instead of mapping fresh pages.
        auto storage = std::make_shared<rt::Tensor>(rt::Tensor::bytes(total));
        std::uint8_t* memory = storage->raw();
        panels.memory = std::shared_ptr<std::uint8_t>(std::move(storage), memory);
    } else {
        // A model's weights go straight back to the system with the model, rather than
        // idling in the pool while another model runs; they lie on huge pages, whose first
        // touch costs a fraction of the packing (see LargePages.h).
        panels.memory = packedWeightMemory(total);
        zeroed = true;
    }

    const bool rows = w.depthStride == 1 && w.kind != CompactMatrix::Kind::palette; // W's rows lie whole
    const std::uint8_t flip = w.unsignedCodes ? 0x80 : 0x00;                        // uint8 codes - 128 as int8
    if (format == Format::s8 || format == Format::dot8) {
        panels.scale.assign(static_cast<std::size_t>(padded), 0.0f);
        panels.zero.assign(static_cast<std::size_t>(padded), 0.0f);
        for (std::int64_t col = 0; col < w.n; ++col) {
            panels.scale[static_cast<std::size_t>(col)] = w.scaleAt(col, 0);
            panels.zero[static_cast<std::size_t>(col)] = static_cast<float>(signedZero(w, col));
        }
    }
    switch (format) {
    case Format::f32:
        if (rows && w.kind == CompactMatrix::Kind::f32) {
            packRows<float>(panels, zeroed, w, [](float v) { return v; });
            break;
        }
        if (w.colStride == 1 && w.kind == CompactMatrix::Kind::f32) {
            // W's columns lie whole (a right operand [k, n]): each depth step is one run.
            const auto* source = reinterpret_cast<const float*>(w.data);
            parallelRange(panels.panelCount, 1, [&](std::int64_t lo, std::int64_t hi) {
                for (std::int64_t panel = lo; panel < hi; ++panel) {
                    auto* out = reinterpret_cast<float*>(panels.memory.get() + static_cast<std::size_t>(panel) * panels.panelBytes);
                    const std::int64_t columns = std::min<std::int64_t>(panels.width, w.n - panel * panels.width);
                    for (std::int64_t p = 0; p < w.k; ++p) {
                        std::memcpy(out + p * panels.width, source + p * w.depthStride + panel * panels.width,
                                    static_cast<std::size_t>(columns) * sizeof(float));
                        std::fill(out + p * panels.width + columns, out + (p + 1) * panels.width, 0.0f);
                    }
                }
            });
            break;
        }
        fillPanels(panels, zeroed, w, 4, [&](std::uint8_t* d, std::int64_t col, std::int64_t p) {
            const float v = w.at(col, p);
            std::memcpy(d, &v, 4);
        });
        break;
    case Format::h16:
    case Format::b16:
        if (rows) {
            packRows<std::uint16_t>(panels, zeroed, w, [](std::uint16_t v) { return v; });
            break;
        }
        fillPanels(panels, zeroed, w, 2,
                   [&](std::uint8_t* d, std::int64_t col, std::int64_t p) { std::memcpy(d, w.data + 2 * w.flat(col, p), 2); });
        break;
    case Format::s8:
        if (rows) {
            packByteRows(panels, zeroed, w, flip);
            break;
        }
        fillPanels(panels, zeroed, w, 1,
                   [&](std::uint8_t* d, std::int64_t col, std::int64_t p) { *d = static_cast<std::uint8_t>(signedCode(w, col, p)); });
        break;
    case Format::index8:
        panels.table = w.table;
        fillPanels(panels, zeroed, w, 1,
                   [&](std::uint8_t* d, std::int64_t col, std::int64_t p) { *d = static_cast<std::uint8_t>(w.index(col, p)); });
        break;
    case Format::dot8: {
        // [quad][width][4]: the four depths of a quad side by side for each column.
        const std::int64_t width = set.width;
        panels.columnTerm.assign(static_cast<std::size_t>(padded), 0.0f);
        if (rows) {
            packDotRows(panels, zeroed, w, flip);
            break;
        }
        parallelRange(panels.panelCount, 1, [&](std::int64_t lo, std::int64_t hi) {
            for (std::int64_t panel = lo; panel < hi; ++panel) {
                std::uint8_t* out = panels.memory.get() + static_cast<std::size_t>(panel) * panels.panelBytes;
                if (!zeroed) std::memset(out, 0, panels.panelBytes);
                const std::int64_t columns = std::min(width, w.n - panel * width);
                for (std::int64_t j = 0; j < columns; ++j) {
                    const std::int64_t col = panel * width + j;
                    for (std::int64_t p = 0; p < w.k; ++p)
                        out[((p / 4) * width + j) * 4 + p % 4] = static_cast<std::uint8_t>(signedCode(w, col, p));
                    panels.columnTerm[static_cast<std::size_t>(col)] = columnTerm(w, col);
                }
            }
        });
        break;
    }
    }
    return panels;
}

namespace {

// Work items are (panel, row part) pairs. Panels alone keep every thread busy for wide
// products; with few panels per thread (a narrow layer on many cores) the rows are split
// too, in parts of at least two blocks, so no thread waits on a last lone panel.
struct Partition {
    std::int64_t blocks = 0, rowParts = 1, blocksPerPart = 1, items = 0;
    bool serial = false;
};

Partition partition(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t rows, std::int64_t panels) {
    Partition p;
    p.blocks = (m + rows - 1) / rows;
    p.serial = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) < 2.0e6;
    const std::int64_t threads = p.serial ? 1 : threadCount();
    if (panels < 4 * threads)
        p.rowParts = std::clamp<std::int64_t>((4 * threads + panels - 1) / panels, 1, std::max<std::int64_t>(1, (p.blocks + 1) / 2));
    p.blocksPerPart = (p.blocks + p.rowParts - 1) / p.rowParts;
    p.rowParts = (p.blocks + p.blocksPerPart - 1) / p.blocksPerPart;
    p.items = panels * p.rowParts;
    return p;
}

// Calls tile(panel, block) for every tile of the work items [lo, hi), a group of row blocks
// at a time: the group's rows stay in L2 while every panel of the items passes over them.
template <class Tile>
void forEachTile(const Partition& part, std::int64_t lo, std::int64_t hi, Tile tile) {
    for (std::int64_t group = 0; group < part.blocks; group += kGroupBlocks) {
        const std::int64_t groupEnd = std::min(part.blocks, group + kGroupBlocks);
        for (std::int64_t item = lo; item < hi; ++item) {
            const std::int64_t panel = item / part.rowParts, piece = item % part.rowParts;
            const std::int64_t first = std::max(group, piece * part.blocksPerPart);
            const std::int64_t last = std::min(groupEnd, (piece + 1) * part.blocksPerPart);
            for (std::int64_t block = first; block < last; ++block) tile(panel, block);
        }
    }
}

// Runs work(lo, hi) over every item, spread over the runtime's threads unless the product
// is small.
template <class Work>
void runItems(const Partition& part, Work work) {
    if (part.serial) work(0, part.items);
    else parallelRange(part.items, 1, work);
}

} // namespace

void floatProduct(const KernelSet& set, const Panels& w, const float* a, std::int64_t m, const float* bias, float* c) {
    const std::int64_t k = w.k, n = w.n, rows = set.rows, width = w.width;
    const Partition part = partition(m, n, k, rows, w.panelCount);
    const std::int64_t blocks = part.blocks;
    // Rows in blocks, stored depth slice by depth slice (every block's part of one slice
    // together) and depth-major within a block, so a tile reads its row values in sequence.
    auto sliceBase = [&](std::int64_t depth) { return depth * blocks * rows; };
    rt::Tensor packedHolder, sumHolder;
    float* pa = scratch<float>(packedHolder, blocks * rows * k);
    const auto packRows = [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t block = lo; block < hi; ++block) {
            const std::int64_t count = std::min(rows, m - block * rows);
            for (std::int64_t depth = 0; depth < k; depth += kDepthSlice) {
                const std::int64_t span = std::min(kDepthSlice, k - depth);
                float* dst = pa + sliceBase(depth) + block * rows * span;
                const float* src = a + block * rows * k + depth;
                for (std::int64_t p0 = 0; p0 < span; p0 += 64) {
                    const std::int64_t p1 = std::min(span, p0 + 64);
                    for (std::int64_t r = 0; r < count; ++r)
                        for (std::int64_t p = p0; p < p1; ++p) dst[p * count + r] = src[r * k + p];
                }
            }
        }
    };
    if (part.serial || m * k < (1 << 16)) packRows(0, blocks);
    else parallelRange(blocks, 2, packRows);
    const bool zeroPoints = !w.zero.empty() && std::any_of(w.zero.begin(), w.zero.end(), [](float z) { return z != 0.0f; });
    float* rowSums = nullptr;
    if (zeroPoints) {
        rowSums = scratch<float>(sumHolder, blocks * rows);
        for (std::int64_t r = 0; r < m; ++r) {
            float sum = 0.0f;
            for (std::int64_t p = 0; p < k; ++p) sum += a[r * k + p];
            rowSums[r] = sum;
        }
    }
    const std::size_t bytes = elementBytes(w.format);
    const int tableSize = static_cast<int>(w.table.size());
    const bool widen = set.widens && set.widens(w.format, tableSize);
    runItems(part, [&](std::int64_t lo, std::int64_t hi) {
        std::vector<float> wide(widen ? static_cast<std::size_t>(kDepthSlice * width) : 0);
        for (std::int64_t depth = 0; depth < k; depth += kDepthSlice) {
            const std::int64_t span = std::min(kDepthSlice, k - depth);
            std::int64_t widened = -1; // the panel whose slice `wide` holds
            forEachTile(part, lo, hi, [&](std::int64_t panel, std::int64_t block) {
                FloatTile t;
                t.a = pa + sliceBase(depth) + block * rows * span;
                t.b = w.panel(panel) + static_cast<std::size_t>(depth * width) * bytes;
                t.span = span;
                t.c = c + block * rows * n + panel * width;
                t.ldc = n;
                t.rows = static_cast<int>(std::min(rows, m - block * rows));
                t.columns = static_cast<int>(std::min(width, n - panel * width));
                t.accumulate = depth > 0;
                t.last = depth + span == k;
                t.scale = w.scale.empty() ? nullptr : w.scale.data() + panel * width;
                t.zero = zeroPoints ? w.zero.data() + panel * width : nullptr;
                t.bias = bias ? bias + panel * width : nullptr;
                t.rowSum = rowSums ? rowSums + block * rows : nullptr;
                t.table = w.table.empty() ? nullptr : w.table.data();
                t.tableSize = tableSize;
                if (!widen) return set.floatTile(w.format, t);
                if (panel != widened) {
                    set.widenSlice(w.format, t, wide.data());
                    widened = panel;
                }
                t.b = reinterpret_cast<const std::uint8_t*>(wide.data());
                set.floatTile(Format::f32, t);
            });
        }
    });
}

void dotProduct(const KernelSet& set, const Panels& w, const float* a, std::int64_t m, const float* bias, float* c,
                bool dotInstructions) {
    const std::int64_t k = w.k, n = w.n, rows = set.rows, width = w.width, quads = (k + 3) / 4;
    const Partition part = partition(m, n, k, rows, w.panelCount);
    const std::int64_t blocks = part.blocks;
    const bool centre = !dotInstructions && set.centredCodes;
    rt::Tensor codeHolder, quantityHolder, centredHolder, sumHolder;
    // Blocks of rows as [quad][row][4] codes, zero past k.
    auto* pa = scratch<std::uint8_t>(codeHolder, blocks * rows * quads * 4);
    auto* quantities = scratch<RowQuantity>(quantityHolder, blocks * rows);
    auto* centred = scratch<std::uint8_t>(centredHolder, blocks);
    std::int32_t* columnSums = nullptr;
    if (centre) {
        // W's code sums from what the panels carry: exact, as columnTerm is below 2^24.
        columnSums = scratch<std::int32_t>(sumHolder, w.panelCount * width);
        for (std::int64_t col = 0; col < w.panelCount * width; ++col)
            columnSums[col] = static_cast<std::int32_t>(w.columnTerm[static_cast<std::size_t>(col)]) +
                              static_cast<std::int32_t>(k) * static_cast<std::int32_t>(w.zero[static_cast<std::size_t>(col)]);
    }
    const auto quantize = [&](std::int64_t lo, std::int64_t hi) {
        const std::int64_t span = quads * 4;
        std::vector<std::uint8_t> codes(static_cast<std::size_t>(rows * span), 0);
        for (std::int64_t block = lo; block < hi; ++block) {
            const std::int64_t count = std::min(rows, m - block * rows);
            std::uint8_t* dst = pa + block * rows * quads * 4;
            for (std::int64_t r = 0; r < count; ++r) {
                const std::int64_t row = block * rows + r;
                quantities[row] = quantizeRow(&set, a + row * k, k, codes.data() + r * span, row);
            }
            centred[block] = centre && centreBlock(codes.data(), count, span, k, quantities + block * rows);
            for (std::int64_t r = 0; r < count; ++r)
                for (std::int64_t q = 0; q < quads; ++q) std::memcpy(dst + (q * count + r) * 4, codes.data() + r * span + q * 4, 4);
        }
    };
    if (part.serial || m * k < (1 << 16)) quantize(0, blocks);
    else parallelRange(blocks, 1, quantize);
    runItems(part, [&](std::int64_t lo, std::int64_t hi) {
        forEachTile(part, lo, hi, [&](std::int64_t panel, std::int64_t block) {
            DotTile t;
            t.a = pa + block * rows * quads * 4;
            t.b = w.panel(panel);
            t.quads = quads;
            t.c = c + block * rows * n + panel * width;
            t.ldc = n;
            t.rows = static_cast<int>(std::min(rows, m - block * rows));
            t.columns = static_cast<int>(std::min(width, n - panel * width));
            t.rowQuantities = quantities + block * rows;
            t.scale = w.scale.data() + panel * width;
            t.zero = w.zero.data() + panel * width;
            t.columnTerm = w.columnTerm.data() + panel * width;
            t.bias = bias ? bias + panel * width : nullptr;
            t.centred = centred[block] != 0;
            t.columnSum = columnSums ? columnSums + panel * width : nullptr;
            set.dotTile(t, dotInstructions);
        });
    });
}

} // namespace tolvek::ml::kernels
