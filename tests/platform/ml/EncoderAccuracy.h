#pragma once

// The accuracy table of the compact products on the generated conformer encoder (int8
// weights): one window through every kernel path and product precision, each output's
// relative error (‖out − ref‖₂ / ‖ref‖₂) against the fp32-expanded path, with its bound.
#include "tests/platform/ml/MlTestSupport.h"

#include "platform/ml/KernelPath.h"
#include "tools/modelgen/ConformerEncoder.h"

#include <cstdio>
#include <filesystem>

namespace tolvek::ml::testing {

struct AccuracyRow {
    const char* name;
    MLProductPrecision precision;
    KernelPath path;
    bool dotInstructions;
    double bound;
};

// fp32 activations: the same sums as the expanded weights in another order; quantised
// activations: 8-bit rows, under 1e-2 after 24 layers. The blas path multiplies fp32 weights
// whatever the precision asked.
inline const std::vector<AccuracyRow>& accuracyTable() {
    static const std::vector<AccuracyRow> rows{
        {"compact fp32 activations, avx512", MLProductPrecision::float32Activations, KernelPath::avx512, true, 1e-3},
        {"compact fp32 activations, avx2", MLProductPrecision::float32Activations, KernelPath::avx2, true, 1e-3},
        {"compact fp32 activations, scalar", MLProductPrecision::float32Activations, KernelPath::scalar, true, 1e-3},
        {"quantised activations, avx512 vnni", MLProductPrecision::quantizedActivations, KernelPath::avx512, true, 1e-2},
        {"quantised activations, avx512 without vnni", MLProductPrecision::quantizedActivations, KernelPath::avx512, false, 1e-2},
        {"quantised activations, avx2 avx-vnni", MLProductPrecision::quantizedActivations, KernelPath::avx2, true, 1e-2},
        {"quantised activations, avx2 without avx-vnni", MLProductPrecision::quantizedActivations, KernelPath::avx2, false, 1e-2},
        {"quantised activations, scalar", MLProductPrecision::quantizedActivations, KernelPath::scalar, true, 1e-2},
        {"compact fp32 activations, blas", MLProductPrecision::float32Activations, KernelPath::blas, true, 1e-3},
        {"quantised activations asked, blas", MLProductPrecision::quantizedActivations, KernelPath::blas, true, 1e-3},
    };
    return rows;
}

inline std::vector<float> encodeOnce(const std::filesystem::path& bundle, MLProductPrecision precision, const Array& melInput,
                                     int frames) {
    MLModelConfiguration configuration;
    configuration.productPrecision = precision;
    auto model = MLModel::load(bundle, configuration);
    MLMultiArray mel(melInput.shape, MLMultiArrayDataType::float32), length({1}, MLMultiArrayDataType::int32);
    mel.assignFloats(melInput.values.data());
    length.set(0, frames);
    auto result = model->prediction(MLDictionaryFeatureProvider::of({{"mel", mel}, {"mel_length", length}}));
    return result->featureValue("encoder")->multiArrayValue()->toFloats();
}

// Checks every row the processor can run (`vectorPathsOnly` leaves out the plain loops, too
// slow for a full-size encoder, and the blas rows, fp32 products whose error does not grow
// with depth and which expand the weights fourfold), with `quantisedBound` in place of the
// quantised rows' own bound when given; prints the table.
inline void checkEncoderAccuracy(const modelgen::ConformerEncoderConfig& config, bool vectorPathsOnly, double quantisedBound = 0) {
    Harness h;
    modelgen::buildConformerEncoder(h.b, config);
    const auto bundle = h.writeBundle();
    const Array mel = randomArray({1, config.melBins, config.frames}, 11);
    // Each row's packed weights go to a model cache that goes with the test, removed after the
    // row: a full-size encoder's take 0.6 to 2.4 GB a path.
    const std::string cacheFolder = h.dir() + "/cache";
    ScopedModelCache cache(cacheFolder);
    const auto encode = [&](MLProductPrecision precision) {
        auto out = encodeOnce(bundle, precision, mel, config.frames);
        std::filesystem::remove_all(cacheFolder);
        return out;
    };
    const auto reference = encode(MLProductPrecision::expandedWeights);
    double norm = 0;
    for (float v : reference) norm += static_cast<double>(v) * v;
    ASSERT_GT(norm, 0.0);
    const auto& f = cpuFeatures();
    for (const auto& row : accuracyTable()) {
        if ((row.path == KernelPath::avx512 && !f.avx512) || (row.path == KernelPath::avx2 && !f.avx2)) continue;
        if ((row.path == KernelPath::scalar || row.path == KernelPath::blas) && vectorPathsOnly) continue;
        const bool hasDot = row.path == KernelPath::avx512 ? f.avx512Vnni : f.avxVnni;
        if (row.dotInstructions && row.precision == MLProductPrecision::quantizedActivations && hasVectorKernels(row.path) && !hasDot)
            continue;
        SCOPED_TRACE(row.name);
        forceKernelPath(row.path);
        allowDotProductInstructions(row.dotInstructions);
        const auto out = encode(row.precision);
        forceKernelPath(KernelPath::automatic);
        allowDotProductInstructions(true);
        ASSERT_EQ(out.size(), reference.size());
        double error = 0;
        for (std::size_t i = 0; i < out.size(); ++i)
            error += (static_cast<double>(out[i]) - reference[i]) * (static_cast<double>(out[i]) - reference[i]);
        const double relative = std::sqrt(error / norm);
        const bool quantised = row.precision == MLProductPrecision::quantizedActivations && row.path != KernelPath::blas;
        const double bound = quantised && quantisedBound > 0 ? quantisedBound : row.bound;
        std::printf("accuracy | %-46s | relative error %.3e | bound %.1e\n", row.name, relative, bound);
        EXPECT_LT(relative, bound);
        if (quantised) {
            EXPECT_GT(relative, 0.0); // activations were quantised
        }
    }
}

} // namespace tolvek::ml::testing
