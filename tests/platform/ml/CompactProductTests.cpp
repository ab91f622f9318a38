#include "platform/ml/CompactKernels.h"
#include "platform/ml/CompactProduct.h"
#include "platform/ml/Float16.h"
#include "platform/ml/KernelPath.h"
#include "tools/modelgen/ModelBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tolvek::ml {
namespace {

// Every path the processor can run, with the integer kernels once more without their
// dot-product instructions where it has them.
struct PathCase {
    KernelPath path;
    bool dotInstructions;
    std::string name;
};

std::vector<PathCase> runnablePaths() {
    std::vector<PathCase> paths;
    const auto& f = cpuFeatures();
    if (f.avx512) {
        paths.push_back({KernelPath::avx512, true, "avx512"});
        if (f.avx512Vnni) paths.push_back({KernelPath::avx512, false, "avx512 without vnni"});
    }
    if (f.avx2) {
        paths.push_back({KernelPath::avx2, true, "avx2"});
        if (f.avxVnni) paths.push_back({KernelPath::avx2, false, "avx2 without avx-vnni"});
    }
    return paths;
}

class ForcedPath {
public:
    ForcedPath(KernelPath path, bool dotInstructions) {
        forceKernelPath(path);
        allowDotProductInstructions(dotInstructions);
    }
    ~ForcedPath() {
        forceKernelPath(KernelPath::automatic);
        allowDotProductInstructions(true);
    }
};

enum class Storage { f32, f16, bf16, int8Columns, uint8Tensor, int8Depths, palette2, palette4, palette6 };

const char* storageName(Storage s) {
    switch (s) {
    case Storage::f32: return "f32";
    case Storage::f16: return "f16";
    case Storage::bf16: return "bf16";
    case Storage::int8Columns: return "int8 per column";
    case Storage::uint8Tensor: return "uint8 per tensor";
    case Storage::int8Depths: return "int8 per depth";
    case Storage::palette2: return "2-bit palette";
    case Storage::palette4: return "4-bit palette";
    case Storage::palette6: return "6-bit palette";
    }
    return "?";
}

// A weight of n x k in a stored layout: rows of W as rows of the tensor (row stride
// `stride` >= k, the rest padding) or, transposed, W's columns as rows ([k, n]).
CompactMatrix makeWeight(Storage storage, std::int64_t n, std::int64_t k, bool transposed, std::int64_t pad, std::uint64_t seed) {
    modelgen::Random random(seed);
    CompactMatrix w;
    w.n = n;
    w.k = k;
    const std::int64_t rows = transposed ? k : n, cols = (transposed ? n : k) + pad;
    w.colStride = transposed ? 1 : cols;
    w.depthStride = transposed ? cols : 1;
    const std::int64_t count = rows * cols;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    switch (storage) {
    case Storage::f32:
    case Storage::f16:
    case Storage::bf16: {
        const std::size_t size = storage == Storage::f32 ? 4 : 2;
        bytes->resize(static_cast<std::size_t>(count) * size);
        for (std::int64_t e = 0; e < count; ++e) {
            const float v = random.uniform(-1.0f, 1.0f);
            if (storage == Storage::f32) {
                std::memcpy(bytes->data() + e * 4, &v, 4);
            } else if (storage == Storage::f16) {
                const std::uint16_t h = floatToHalf(v);
                std::memcpy(bytes->data() + e * 2, &h, 2);
            } else {
                std::uint32_t u;
                std::memcpy(&u, &v, 4);
                const auto h = static_cast<std::uint16_t>(u >> 16);
                std::memcpy(bytes->data() + e * 2, &h, 2);
            }
        }
        w.kind = storage == Storage::f32   ? CompactMatrix::Kind::f32
                 : storage == Storage::f16 ? CompactMatrix::Kind::f16
                                           : CompactMatrix::Kind::bf16;
        break;
    }
    case Storage::int8Columns:
    case Storage::uint8Tensor:
    case Storage::int8Depths: {
        w.kind = CompactMatrix::Kind::affine8;
        w.unsignedCodes = storage == Storage::uint8Tensor;
        w.axis = storage == Storage::int8Columns  ? CompactMatrix::Axis::column
                 : storage == Storage::int8Depths ? CompactMatrix::Axis::depth
                                                  : CompactMatrix::Axis::none;
        const std::int64_t channels = w.axis == CompactMatrix::Axis::none ? 1 : w.axis == CompactMatrix::Axis::column ? n : k;
        for (std::int64_t c = 0; c < channels; ++c) {
            w.scale.push_back(random.uniform(0.001f, 0.02f));
            w.zero.push_back(w.unsignedCodes ? static_cast<std::int32_t>(random.uniform(100.0f, 156.0f))
                                             : static_cast<std::int32_t>(random.uniform(-6.0f, 6.0f)));
        }
        bytes->resize(static_cast<std::size_t>(count));
        // Extreme codes included: -128 and 127 (0 and 255).
        for (std::int64_t e = 0; e < count; ++e) {
            const int v = e % 17 == 0   ? (w.unsignedCodes ? 255 : 127)
                          : e % 19 == 0 ? (w.unsignedCodes ? 0 : -128)
                                        : static_cast<int>(random.uniform(-128.0f, 127.99f)) + (w.unsignedCodes ? 128 : 0);
            (*bytes)[static_cast<std::size_t>(e)] = static_cast<std::uint8_t>(v);
        }
        break;
    }
    case Storage::palette2:
    case Storage::palette4:
    case Storage::palette6: {
        w.kind = CompactMatrix::Kind::palette;
        w.bits = storage == Storage::palette2 ? 2 : storage == Storage::palette4 ? 4 : 6;
        for (unsigned e = 0; e < (1u << w.bits); ++e) w.table.push_back(random.uniform(-1.0f, 1.0f));
        bytes->assign(static_cast<std::size_t>((count * w.bits + 7) / 8), 0);
        for (std::int64_t e = 0; e < count; ++e) {
            const auto index = static_cast<std::uint32_t>(random.next() % (1u << w.bits));
            for (unsigned b = 0; b < w.bits; ++b)
                if (index >> b & 1u)
                    (*bytes)[static_cast<std::size_t>((e * w.bits + b) / 8)] |=
                        static_cast<std::uint8_t>(1u << ((e * w.bits + b) % 8));
        }
        break;
    }
    }
    w.data = bytes->data();
    w.bytes = bytes->size();
    w.owner = bytes;
    return w;
}

std::vector<float> randomRows(std::int64_t m, std::int64_t k, std::uint64_t seed) {
    modelgen::Random random(seed);
    auto values = random.uniform(static_cast<std::size_t>(m * k), -1.0f, 1.0f);
    // A constant row and a row with one outlier: the edges of per-row quantisation.
    if (m > 2)
        for (std::int64_t p = 0; p < k; ++p) values[static_cast<std::size_t>(k + p)] = 0.25f;
    if (m > 3) values[static_cast<std::size_t>(2 * k)] = 40.0f;
    return values;
}

std::vector<float> run(const CompactProduct& product, const std::vector<float>& a, std::int64_t m, const std::vector<float>* bias) {
    std::vector<float> c(static_cast<std::size_t>(m * product.n()), std::nanf(""));
    product.apply(a.data(), m, bias ? bias->data() : nullptr, c.data());
    return c;
}

struct Shape {
    std::int64_t m, n, k;
};

// Odd shapes: one row, one column, depths that are no multiple of the tile, the quad or the
// depth slice, partial panels and row blocks, and more row blocks than pass over a panel's
// slice at once (with two depth slices: slices widened once are reused and replaced).
const std::vector<Shape> kShapes{{1, 1, 1},      {1, 33, 5},  {13, 1, 37}, {7, 45, 531},
                                 {25, 70, 1030}, {12, 32, 4}, {61, 17, 3}, {200, 40, 600}};

TEST(CompactProduct, EveryKernelPathMatchesTheScalarPathOnOddShapes) {
    const auto paths = runnablePaths();
    if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
    const Storage storages[] = {Storage::f32,        Storage::f16,      Storage::bf16,     Storage::int8Columns, Storage::uint8Tensor,
                                Storage::int8Depths, Storage::palette2, Storage::palette4, Storage::palette6};
    std::uint64_t seed = 1;
    for (const auto& shape : kShapes)
        for (Storage storage : storages)
            for (bool transposed : {false, true})
                for (auto precision : {MLProductPrecision::float32Activations, MLProductPrecision::quantizedActivations}) {
                    const std::int64_t pad = transposed ? 0 : 3; // padded row strides
                    const CompactMatrix w = makeWeight(storage, shape.n, shape.k, transposed, pad, ++seed);
                    const auto a = randomRows(shape.m, shape.k, ++seed);
                    modelgen::Random random(++seed);
                    const auto bias = random.uniform(static_cast<std::size_t>(shape.n), -1.0f, 1.0f);
                    const bool withBias = seed % 2 == 0;
                    CompactProduct product(w, precision);
                    std::vector<float> want;
                    {
                        ForcedPath scalar(KernelPath::scalar, true);
                        want = run(product, a, shape.m, withBias ? &bias : nullptr);
                    }
                    const bool integer = precision == MLProductPrecision::quantizedActivations && w.columnAffine();
                    for (const auto& path : paths) {
                        SCOPED_TRACE(std::to_string(shape.m) + "x" + std::to_string(shape.n) + "x" + std::to_string(shape.k) + " " +
                                     storageName(storage) + (transposed ? " transposed" : "") + (integer ? " int8 activations" : "") +
                                     " on " + path.name);
                        ForcedPath forced(path.path, path.dotInstructions);
                        const auto got = run(product, a, shape.m, withBias ? &bias : nullptr);
                        for (std::int64_t r = 0; r < shape.m; ++r)
                            for (std::int64_t col = 0; col < shape.n; ++col) {
                                const auto i = static_cast<std::size_t>(r * shape.n + col);
                                if (integer) {
                                    // Integer sums and one fixed order of float steps: the same bits.
                                    ASSERT_EQ(got[i], want[i]) << "row " << r << " column " << col;
                                    continue;
                                }
                                double magnitude = withBias ? std::fabs(bias[static_cast<std::size_t>(col)]) : 0.0;
                                for (std::int64_t p = 0; p < shape.k; ++p)
                                    magnitude += std::fabs(a[static_cast<std::size_t>(r * shape.k + p)] * w.at(col, p));
                                ASSERT_NEAR(got[i], want[i], 1e-5 * magnitude + 1e-30) << "row " << r << " column " << col;
                            }
                    }
                }
}

// The plain loops, and the processors without AVX2, where OpenBLAS multiplies the weights
// expanded to fp32 whatever precision was asked (quantised activations included: the result
// is as close as fp32 sums get, where 8-bit rows are off by about 1e-3).
// Whether integer multiplies are slow, as a test says, until it ends.
class AssumedMultiplies {
public:
    explicit AssumedMultiplies(std::optional<bool> slow) { assumeSlowIntegerMultiplies(slow); }
    ~AssumedMultiplies() { assumeSlowIntegerMultiplies(std::nullopt); }
};

TEST(CompactProduct, ScalarAndBlasPathsComputeTheProductOfTheExpandedWeight) {
    const struct {
        KernelPath path;
        MLProductPrecision precision;
        bool slowMultiplies; // AVX2 without dot-product instructions: int8 goes through OpenBLAS
    } cases[] = {{KernelPath::scalar, MLProductPrecision::float32Activations, false},
                 {KernelPath::blas, MLProductPrecision::float32Activations, false},
                 {KernelPath::blas, MLProductPrecision::quantizedActivations, false},
                 {KernelPath::blas, MLProductPrecision::expandedWeights, false},
                 {KernelPath::avx2, MLProductPrecision::quantizedActivations, true}};
    for (const auto& [path, precision, slowMultiplies] : cases)
        for (Storage storage :
             {Storage::f32, Storage::f16, Storage::int8Columns, Storage::int8Depths, Storage::uint8Tensor, Storage::palette6})
            for (bool transposed : {false, true}) {
                SCOPED_TRACE(std::string(kernelPathName(path)) + " " + storageName(storage) + (transposed ? " transposed" : "") +
                             (precision == MLProductPrecision::quantizedActivations ? " quantised activations asked" : "") +
                             (slowMultiplies ? ", slow integer multiplies" : ""));
                ForcedPath forced(path, !slowMultiplies);
                AssumedMultiplies assumed(slowMultiplies ? std::optional<bool>(true) : std::nullopt);
                const std::int64_t m = 37, n = 9, k = 300;
                const CompactMatrix w = makeWeight(storage, n, k, transposed, transposed ? 0 : 5, 77);
                const auto a = randomRows(m, k, 78);
                const std::vector<float> bias(static_cast<std::size_t>(n), 0.5f);
                const auto got = run(CompactProduct(w, precision), a, m, &bias);
                for (std::int64_t r = 0; r < m; ++r)
                    for (std::int64_t col = 0; col < n; ++col) {
                        double sum = 0.5, magnitude = 0.5;
                        for (std::int64_t p = 0; p < k; ++p) {
                            const double term = static_cast<double>(a[static_cast<std::size_t>(r * k + p)]) * w.at(col, p);
                            sum += term;
                            magnitude += std::fabs(term);
                        }
                        ASSERT_NEAR(got[static_cast<std::size_t>(r * n + col)], sum, 1e-5 * magnitude)
                            << "row " << r << " column " << col;
                    }
            }
}

// Only AVX2 without dot-product instructions on a processor with slow integer multiplies
// sends int8 products to OpenBLAS, never a path a test forces, and the kernels'
// description says so.
TEST(CompactProduct, Int8GoesThroughOpenBlasOnlyWhereIntegerMultipliesAreSlowAndNoDotProducts) {
    const auto& f = cpuFeatures();
    const struct {
        KernelPath path;
        bool dotInstructions;
        std::optional<bool> slow; // none: measured, which a forced path leaves out
        bool expected;
    } cases[] = {
        {KernelPath::avx2, false, std::nullopt, false},
        {KernelPath::avx2, false, true, f.avx2},
        {KernelPath::avx2, false, false, false},
        {KernelPath::avx2, true, true, f.avx2 && !f.avxVnni},
        {KernelPath::avx512, false, true, !f.avx512 && f.avx2}, // falls back to AVX2 without AVX-512
        {KernelPath::scalar, false, true, false},
        {KernelPath::blas, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kernelPathName(c.path)) + (c.dotInstructions ? " with" : " without") + " dot products, " +
                     (!c.slow   ? "measured"
                      : *c.slow ? "slow"
                                : "fast") +
                     " integer multiplies");
        ForcedPath forced(c.path, c.dotInstructions);
        AssumedMultiplies assumed(c.slow);
        EXPECT_EQ(int8ThroughBlas(kernelPath()), c.expected);
        EXPECT_EQ(kernelPathDescription().find("through OpenBLAS") != std::string::npos, c.expected) << kernelPathDescription();
    }
}

// What is held expanded already left the available memory: the weights expanded in all take
// at most half of what there was before the first, not half of what is left each time.
TEST(CompactProduct, WeightsAreExpandedOnlyWhileHalfTheMemoryHoldsThemAll) {
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    const struct {
        std::uint64_t bytes, expanded;
        std::optional<std::uint64_t> available;
        bool fits;
    } cases[] = {{GiB, 0, 4 * GiB, true},
                 {2 * GiB, 0, 4 * GiB, true},
                 {2 * GiB + 1, 0, 4 * GiB, false},
                 {GiB, GiB, 3 * GiB, true},
                 {GiB, 2 * GiB, 2 * GiB, false},
                 {GiB / 8, 15 * GiB / 8, 17 * GiB / 8, true},
                 {GiB / 4, 15 * GiB / 8, 17 * GiB / 8, false},
                 {GiB, 0, 0, false},
                 {GiB, 0, std::nullopt, true}};
    for (const auto& c : cases)
        EXPECT_EQ(expansionFits(c.bytes, c.expanded, c.available), c.fits)
            << c.bytes << " beside " << c.expanded << " with " << (c.available ? *c.available : 0) << " available";
}

TEST(CompactProduct, QuantisedActivationsStayCloseToTheFloatProduct) {
    // Rows of 1024 values, as the encoder's: per-row quantisation to 8 bits keeps each output
    // within a few tenths of a percent of the row's scale of results.
    const std::int64_t m = 40, n = 64, k = 1024;
    const CompactMatrix w = makeWeight(Storage::int8Columns, n, k, false, 0, 5);
    modelgen::Random random(6);
    const auto a = random.uniform(static_cast<std::size_t>(m * k), -1.0f, 1.0f);
    const auto exact = run(CompactProduct(w, MLProductPrecision::float32Activations), a, m, nullptr);
    const auto quantised = run(CompactProduct(w, MLProductPrecision::quantizedActivations), a, m, nullptr);
    double error = 0, norm = 0;
    for (std::size_t i = 0; i < exact.size(); ++i) {
        error += (quantised[i] - exact[i]) * static_cast<double>(quantised[i] - exact[i]);
        norm += exact[i] * static_cast<double>(exact[i]);
    }
    EXPECT_LT(std::sqrt(error / norm), 1e-2);
    EXPECT_GT(std::sqrt(error / norm), 0.0); // the quantised path did run
}

TEST(CompactProduct, RowsAlikeDoNotRoundAlikeSoTheirErrorsAverageOut) {
    // Rows that are nearly the same (an attention context over frames that attend alike) must
    // not all round the same way: a shared error survives every later average over rows.
    // The mean over the rows of the quantised product stays much closer to the exact one than
    // a single row does, on every path.
    struct Case {
        std::string name;
        float jitter; // how far the rows differ from one another
    };
    const std::vector<Case> cases{{"identical rows", 0.0f}, {"rows differing by 1e-6", 1e-6f}};
    const std::int64_t m = 96, n = 48, k = 300;
    const CompactMatrix w = makeWeight(Storage::int8Columns, n, k, false, 0, 91);
    modelgen::Random random(92);
    const auto base = random.uniform(static_cast<std::size_t>(k), -1.0f, 1.0f);
    std::vector<PathCase> paths = runnablePaths();
    paths.push_back({KernelPath::scalar, true, "scalar"});
    for (const auto& c : cases) {
        std::vector<float> a(static_cast<std::size_t>(m * k));
        for (std::int64_t r = 0; r < m; ++r)
            for (std::int64_t p = 0; p < k; ++p)
                a[static_cast<std::size_t>(r * k + p)] = base[static_cast<std::size_t>(p)] + c.jitter * random.uniform(-1.0f, 1.0f);
        const auto exact = run(CompactProduct(w, MLProductPrecision::float32Activations), a, m, nullptr);
        for (const auto& path : paths) {
            SCOPED_TRACE(c.name + " on " + path.name);
            ForcedPath forced(path.path, path.dotInstructions);
            const auto got = run(CompactProduct(w, MLProductPrecision::quantizedActivations), a, m, nullptr);
            double rowError = 0, meanError = 0, norm = 0;
            for (std::int64_t col = 0; col < n; ++col) {
                double mean = 0;
                for (std::int64_t r = 0; r < m; ++r) {
                    const auto i = static_cast<std::size_t>(r * n + col);
                    const double e = static_cast<double>(got[i]) - exact[i];
                    rowError += e * e / m;
                    norm += static_cast<double>(exact[i]) * exact[i] / m;
                    mean += e / m;
                }
                meanError += mean * mean;
            }
            EXPECT_GT(rowError, 0.0);
            EXPECT_LT(std::sqrt(rowError / norm), 1e-2);
            EXPECT_LT(std::sqrt(meanError), 0.2 * std::sqrt(rowError)) << "the rows' rounding errors are shared";
        }
    }
}

TEST(CompactProduct, RowQuantisationCoversTheRowsRangeAndSurvivesOddRows) {
    struct Case {
        std::string name;
        std::vector<float> row;
    };
    const float nan = std::nanf("");
    const std::vector<Case> cases{{"spread", {-1.0f, 0.0f, 0.5f, 2.0f}},
                                  {"constant", {0.75f, 0.75f, 0.75f}},
                                  {"with NaN", {nan, -2.0f, 1.0f, nan}},
                                  {"all NaN", {nan, nan}},
                                  {"empty", {}}};
    // Row 0 on the plain grid, row 7 on a shifted one.
    for (const auto& c : cases)
        for (std::int64_t index : {0, 7}) {
            SCOPED_TRACE(c.name + ", row " + std::to_string(index));
            std::vector<std::uint8_t> codes(c.row.size());
            const auto q = quantizeRowReference(c.row.data(), static_cast<std::int64_t>(c.row.size()), codes.data(), index);
            std::int32_t sum = 0;
            for (std::size_t i = 0; i < c.row.size(); ++i) {
                sum += codes[i];
                if (std::isnan(c.row[i])) continue;
                EXPECT_NEAR(q.low + q.scale * codes[i], c.row[i], q.scale / 2 + 1e-6);
            }
            EXPECT_EQ(q.sum, sum);
            EXPECT_TRUE(std::isfinite(q.scale) && std::isfinite(q.low));
            // Every vector path quantises the same way.
            for (const auto* set : {kernels::avx512Kernels(), kernels::avx2Kernels()}) {
                if (!set) continue;
                if ((set == kernels::avx512Kernels() && !cpuFeatures().avx512) ||
                    (set == kernels::avx2Kernels() && !cpuFeatures().avx2))
                    continue;
                float low = 0, high = 0;
                set->rowRange(c.row.data(), static_cast<std::int64_t>(c.row.size()), low, high);
                std::vector<std::uint8_t> simd(c.row.size());
                float inverse = 0;
                kernels::rowQuantity(low, high, index, inverse);
                EXPECT_EQ(set->quantizeRow(c.row.data(), static_cast<std::int64_t>(c.row.size()), q.low, inverse, simd.data()), q.sum);
                EXPECT_EQ(simd, codes);
            }
        }
}

// The tiles without dot-product instructions take each row's codes centred to signed bytes:
// the largest products a 16-bit lane can hold (weights of -128 against codes at either end of
// a row's grid, in both halves of a pair) must come out exact, on rows whose grid runs from 0
// and from 1.
TEST(CompactProduct, CentredCodesKeepTheLargestProductsExact) {
    const std::int64_t m = 12, n = 20, k = 64;
    CompactMatrix w;
    w.kind = CompactMatrix::Kind::affine8;
    w.axis = CompactMatrix::Axis::column;
    w.n = n, w.k = k, w.colStride = k;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(n * k));
    for (std::int64_t col = 0; col < n; ++col)
        for (std::int64_t p = 0; p < k; ++p)
            (*bytes)[static_cast<std::size_t>(col * k + p)] = static_cast<std::uint8_t>(col % 2 == 0 || p % 3 == 0 ? -128 : 127);
    w.data = bytes->data(), w.bytes = bytes->size(), w.owner = bytes;
    w.scale.assign(static_cast<std::size_t>(n), 0.01f);
    w.zero.assign(static_cast<std::size_t>(n), 0);
    // Rows at the ends of their range but for one value each between.
    std::vector<float> a(static_cast<std::size_t>(m * k));
    for (std::int64_t r = 0; r < m; ++r)
        for (std::int64_t p = 0; p < k; ++p)
            a[static_cast<std::size_t>(r * k + p)] = p == r ? 0.3f : (p / 2 + r) % 3 == 0 ? 1.0f : -1.0f;
    const CompactProduct product(w, MLProductPrecision::quantizedActivations);
    std::vector<float> want;
    {
        ForcedPath scalar(KernelPath::scalar, true);
        want = run(product, a, m, nullptr);
    }
    for (const auto& path : runnablePaths()) {
        SCOPED_TRACE(path.name);
        ForcedPath forced(path.path, path.dotInstructions);
        EXPECT_EQ(run(product, a, m, nullptr), want);
    }
}

// A block is centred whole, each row by the offset that brings its codes within -127..127, or,
// when one row's codes span more than 254 steps (rounding at the grid's edge), not at all.
TEST(CompactKernels, CentresABlockOnlyWhenEveryRowFits) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::uint8_t>> rows; // k codes each
        bool centred;
        std::vector<std::int32_t> offsets;
    };
    // Rows long enough to be read sixteen codes at a time, with the codes that decide at
    // either end and in the middle.
    const auto longRow = [](std::vector<std::pair<int, std::uint8_t>> placed) {
        std::vector<std::uint8_t> row(37, 100);
        for (const auto& [at, code] : placed) row[static_cast<std::size_t>(at)] = code;
        return row;
    };
    const std::vector<Case> cases{
        {"grids from 0 and from 1", {{0, 254, 9, 100}, {1, 255, 128, 7}}, true, {127, 128}},
        {"a constant row", {{0, 0, 0, 0}, {200, 3, 3, 3}}, true, {127, 127}},
        {"a row spanning 255 steps", {{0, 254, 9, 100}, {0, 255, 1, 2}}, false, {0, 0}},
        {"long rows", {longRow({{0, 1}, {20, 255}}), longRow({{17, 0}, {36, 254}}), longRow({})}, true, {128, 127, 127}},
        {"long rows, the last spanning 255 steps", {longRow({{5, 0}, {33, 254}}), longRow({{31, 255}, {16, 0}})}, false, {0, 0}},
        {"long rows, 255 steps after the sixteens", {longRow({{36, 255}}), longRow({{35, 0}, {3, 255}})}, false, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto k = static_cast<std::int64_t>(c.rows.front().size()), span = (k + 3) / 4 * 4 + 4;
        const auto count = static_cast<std::int64_t>(c.rows.size());
        std::vector<std::uint8_t> codes(static_cast<std::size_t>(count * span), 0);
        for (std::int64_t r = 0; r < count; ++r)
            std::copy(c.rows[static_cast<std::size_t>(r)].begin(), c.rows[static_cast<std::size_t>(r)].end(),
                      codes.begin() + r * span);
        const auto before = codes;
        std::vector<kernels::RowQuantity> quantities(static_cast<std::size_t>(count));
        EXPECT_EQ(kernels::centreBlock(codes.data(), count, span, k, quantities.data()), c.centred);
        for (std::int64_t r = 0; r < count; ++r) {
            const std::int32_t offset = c.offsets[static_cast<std::size_t>(r)];
            EXPECT_EQ(quantities[static_cast<std::size_t>(r)].offset, offset);
            for (std::int64_t i = 0; i < span; ++i) {
                const auto at = static_cast<std::size_t>(r * span + i);
                EXPECT_EQ(codes[at], static_cast<std::uint8_t>(before[at] - offset)) << "row " << r << " code " << i;
                if (c.centred && i < k) {
                    EXPECT_LE(std::abs(static_cast<std::int8_t>(codes[at])), 127);
                }
            }
        }
    }
}

} // namespace
} // namespace tolvek::ml
