/*
 * Generates small ML model bundles whose outputs are simple arithmetic on their inputs, and reads
 * folders back as path-to-bytes maps. Each model is described operation by operation in a
 * ModelBuilder and reaches disk when the builder is written. The variants change output names,
 * shapes or types. In the FSMN pair, the preprocessor turns a waveform into one level per 160
 * samples, repeated 400 times, and the scorer reads only the first of those 400 to derive silence.
 */
#include "VadFixtures.h"

#include "tools/modelgen/ModelBuilder.h"

#include <fstream>
#include <iterator>

namespace kelvane::testing {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// The result shape is declared by the caller, not computed here, so it must equal end minus begin
// on each axis: {0, 64} to {1, 128} is {1, 64}.
Var slice(ModelBuilder& b, const Var& x, std::vector<std::int32_t> begin, std::vector<std::int32_t> end,
          std::vector<std::int64_t> shape, const std::string& name = {}) {
    return b.op("slice_by_index", {{"x", x}, {"begin", b.ints(begin)}, {"end", b.ints(end)}}, f32(std::move(shape)), name);
}

} // namespace

// A convolution whose kernel and stride are both 160 averages separate blocks, so no sample counts
// in two frames. Samples after the last full block are dropped: 400 samples give 2 frames.
Var frameLevels(ModelBuilder& b, const Var& waveform) {
    const Var magnitude = b.op("abs", {{"x", waveform}}, f32({1, -1}));
    const Var row = b.op("reshape", {{"x", magnitude}, {"shape", b.ints({1, 1, -1})}}, f32({1, 1, -1}));
    // The weight holds both the mean and the scaling: a block at a constant 16384 sums to 160 ×
    // 16384 / (160 × 32768) = 0.5.
    const Var mean = b.constant(std::vector<float>(160, 1.0f / (160.0f * 32768.0f)), {1, 1, 160});
    const Var levels = b.op("conv", {{"x", row}, {"weight", mean}, {"strides", b.ints({160})}}, f32({1, 1, -1}));
    return b.op("transpose", {{"x", levels}, {"perm", b.ints({0, 2, 1})}}, f32({1, -1, 1}));
}

void writeSileroModel(const fs::path& bundle, SileroVariant variant) {
    ModelBuilder b;
    const Var audio = b.input("audio_input", MLMultiArrayDataType::float32, {1, 4160});
    const Var hidden = b.input("hidden_state", MLMultiArrayDataType::float32, {1, 128});
    const Var cell = b.input("cell_state", MLMultiArrayDataType::float32, {1, 128});
    const ScalarType type = variant == SileroVariant::halfPrecision ? ScalarType::fp16 : ScalarType::fp32;
    // Every output passes through here, so the variant's element type needs setting only once; the
    // arithmetic before it stays declared as f32.
    const auto emit = [&](const Var& value, std::vector<std::int64_t> shape, const std::string& name) {
        b.output(b.op("identity", {{"x", value}}, OutType{type, std::move(shape)}, name));
    };

    const std::string probabilityName = variant == SileroVariant::renamedOutput ? "my_vad_output_0" : "vad_output";
    if (variant == SileroVariant::emptyProbability) {
        emit(slice(b, audio, {0, 64}, {1, 64}, {1, 0}), {1, 0}, probabilityName);
    } else {
        // Index 64 is the first sample after the 64 context samples; the remaining 4096 of the
        // 4160 are the chunk.
        emit(slice(b, audio, {0, 64}, {1, 65}, {1, 1}), {1, 1}, probabilityName);
    }

    // Adding one per prediction makes the state a counter: three chained calls from a zero state
    // leave 3.0, which shows whether the state was carried over.
    const Var counted = b.op("add", {{"x", hidden}, {"y", b.scalar(1.0f)}}, f32({1, 128}));
    if (variant == SileroVariant::shortHiddenState) {
        emit(slice(b, counted, {0, 0}, {1, 64}, {1, 64}), {1, 64}, "new_hidden_state");
    } else {
        emit(counted, {1, 128}, "new_hidden_state");
    }

    if (variant != SileroVariant::withoutCellState) {
        const Var context = slice(b, audio, {0, 0}, {1, 64}, {1, 64});
        // The old cell[64...128] keeps its position, so this half counts predictions while the
        // first half shows which context was passed.
        const Var rest = b.op("add", {{"x", slice(b, cell, {0, 64}, {1, 128}, {1, 64})}, {"y", b.scalar(1.0f)}}, f32({1, 64}));
        emit(b.op("concat", {{"values", std::vector<Var>{context, rest}}, {"axis", b.integer(1)}}, f32({1, 128})), {1, 128},
             "new_cell_state");
    }
    b.write(bundle);
}

void writeFsmnPreprocessor(const fs::path& bundle, FsmnPreprocessorVariant variant) {
    ModelBuilder b;
    // The default length is 16000, which gives 100 frames; the range allows any length from 160
    // up, -1 being no upper bound.
    const Var waveform = b.input("waveform", MLMultiArrayDataType::float32, {1, 16000}, ShapeFlex{{}, {{1, 1}, {160, -1}}});
    const std::string name = variant == FsmnPreprocessorVariant::withoutFeatures ? "feature_frames" : "features";
    // The whole waveform is reduced to one value before tiling, so the frame count is 3073 at any
    // input length, one more than the scorer's largest input.
    if (variant == FsmnPreprocessorVariant::tooManyFrames) {
        const Var level = b.op(
            "reduce_mean",
            {{"x", b.op("abs", {{"x", waveform}}, f32({1, -1}))}, {"axes", b.ints({1})}, {"keep_dims", b.boolean(true)}}, f32({1, 1}));
        const Var frames = b.op("reshape", {{"x", level}, {"shape", b.ints({1, 1, 1})}}, f32({1, 1, 1}));
        b.output(b.op("tile", {{"x", frames}, {"reps", b.ints({1, 3073, 400})}}, f32({1, 3073, 400}), name));
    } else if (variant == FsmnPreprocessorVariant::oneFrame) {
        const Var first = slice(b, frameLevels(b, waveform), {0, 0, 0}, {1, 1, 1}, {1, 1, 1});
        b.output(b.op("tile", {{"x", first}, {"reps", b.ints({1, 1, 400})}}, f32({1, 1, 400}), name));
    } else {
        b.output(b.op("tile", {{"x", frameLevels(b, waveform)}, {"reps", b.ints({1, 1, 400})}}, f32({1, -1, 400}), name));
    }
    b.write(bundle);
}

namespace {

ModelBuilder fsmnScorer(FsmnScorerVariant variant) {
    ModelBuilder b;
    const Var feats = b.input("feats", MLMultiArrayDataType::float32, {1, 512, 400},
                              ShapeFlex{{{1, 512, 400}, {1, 1024, 400}, {1, 2048, 400}, {1, 3072, 400}}, {}});
    // The end mask on axis 1 makes its end of 0 ignored, so all frames are taken at any of the
    // four lengths, each with feature 0 only.
    const Var level =
        b.op("slice_by_index",
             {{"x", feats}, {"begin", b.ints({0, 0, 0})}, {"end", b.ints({1, 0, 1})}, {"end_mask", b.bools({false, true, false})}},
             f32({1, -1, 1}));
    // Only silence is clipped: a level of 1.25 gives silence 0, while column 1 still holds 1.25.
    const Var silence = b.op("clip",
                             {{"x", b.op("sub", {{"x", b.scalar(1.0f)}, {"y", level}}, f32({1, -1, 1}))},
                              {"alpha", b.scalar(0.0f)},
                              {"beta", b.scalar(1.0f)}},
                             f32({1, -1, 1}));
    b.output(b.op("concat", {{"values", std::vector<Var>{silence, level}}, {"axis", b.integer(2)}}, f32({1, -1, 2}),
                  variant == FsmnScorerVariant::withoutScores ? "probabilities" : "scores"));
    return b;
}

} // namespace

void writeFsmnScorer(const fs::path& bundle, FsmnScorerVariant variant) { fsmnScorer(variant).write(bundle); }

void writeFsmnScorerPackage(const fs::path& package) { fsmnScorer(FsmnScorerVariant::good).writePackage(package); }

void writeFsmnRepository(const fs::path& folder) {
    fs::create_directories(folder);
    writeFsmnPreprocessor(folder / "FsmnVadPreprocessor.mlmodelc");
    writeFsmnScorer(folder / "FsmnVad.mlmodelc");
}

std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps the bytes as they are on disk, which model weights need.
        std::ifstream in(entry.path(), std::ios::binary);
        files[fs::relative(entry.path(), folder).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

} // namespace kelvane::testing
