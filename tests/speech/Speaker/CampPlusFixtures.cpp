#include "CampPlusFixtures.h"

#include "VadFixtures.h"
#include "tools/modelgen/ModelBuilder.h"

namespace kelvane::testing {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t bands = 80;

ModelBuilder network(CampPlusNetworkVariant variant) {
    ModelBuilder b;
    // The frame axis is 100 by default but flexible from 1 up, while batch and bands are fixed.
    const Var feats =
        b.input("feats", MLMultiArrayDataType::float32, {1, 100, bands}, ShapeFlex{{}, {{1, 1}, {1, -1}, {bands, bands}}});
    // Averaging over axis 1 removes the frame count, so audio of any length reaches the linear
    // layer as 1 x 80.
    const Var mean = b.op("reduce_mean", {{"x", feats}, {"axes", b.ints({1})}, {"keep_dims", b.boolean(false)}}, f32({1, bands}));
    const std::int64_t size = variant == CampPlusNetworkVariant::shortEmbedding ? 128 : 192;
    // The fixed seed gives the same 192 * 80 = 15360 weights each time, which lets tests compare
    // embeddings from models written separately.
    Random random(47);
    Var embedding =
        b.op("linear",
             {{"x", mean}, {"weight", b.constant(random.uniform(static_cast<std::size_t>(size * bands), -1.0f, 1.0f), {size, bands})}},
             f32({1, size}));
    if (variant == CampPlusNetworkVariant::zeroEmbedding)
        embedding = b.op("mul", {{"x", embedding}, {"y", b.scalar(0.0f)}}, f32({1, size}));
    const ScalarType type = variant == CampPlusNetworkVariant::doubleEmbedding ? ScalarType::fp64 : ScalarType::fp32;
    // The values are computed in the usual way even when the name is wrong; only the lookup of
    // `embedding` finds nothing.
    b.output(b.op("identity", {{"x", embedding}}, OutType{type, {1, size}},
                  variant == CampPlusNetworkVariant::withoutEmbedding ? "vector" : "embedding"));
    return b;
}

} // namespace

void writeCampPlusPreprocessor(const fs::path& bundle, CampPlusPreprocessorVariant variant) {
    ModelBuilder b;
    const Var waveform = b.input("waveform", MLMultiArrayDataType::float32, {1, 16000}, ShapeFlex{{}, {{1, 1}, {160, -1}}});
    std::vector<float> gains(static_cast<std::size_t>(bands));
    // Gains run from 1 in the first band to 80 in the last, so the bands reach the flat part of
    // the tanh at different levels: an input of 0.05 gives about 0.05 in the first band and
    // tanh(4) = 0.999 in the last.
    for (std::size_t i = 0; i < gains.size(); ++i) gains[i] = static_cast<float>(i + 1);
    const Var scaled = b.op("mul", {{"x", frameLevels(b, waveform)}, {"y", b.constant(gains, {bands})}}, f32({1, -1, bands}));
    b.output(b.op("tanh", {{"x", scaled}}, f32({1, -1, bands}),
                  variant == CampPlusPreprocessorVariant::withoutFeatures ? "fbank" : "features"));
    b.write(bundle);
}

void writeCampPlusNetwork(const fs::path& bundle, CampPlusNetworkVariant variant) { network(variant).write(bundle); }

void writeCampPlusNetworkPackage(const fs::path& package) { network(CampPlusNetworkVariant::good).writePackage(package); }

void writeCampPlusRepository(const fs::path& folder) {
    // The folder may be new, so it is created before the two bundles are written into it.
    fs::create_directories(folder);
    writeCampPlusPreprocessor(folder / "CamPlusPreprocessor.mlmodelc");
    writeCampPlusNetwork(folder / "CamPlusPlus.mlmodelc");
}

} // namespace kelvane::testing
