#include "tests/speech/TTS/Supertonic3/support/Supertonic3Fixtures.h"

#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>

namespace kelvane::testing {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// Text positions per row, equal to the row length that the unicode processor encodes.
constexpr std::int64_t width = 128;
constexpr std::int64_t channels = 144;
// Audio samples the vocoder gives for one latent step: 4 steps make 12288 samples.
constexpr std::int64_t samplesPerStep = 3072;

// Sum of every element times zero: ties an input into the result without changing it.
Var unused(ModelBuilder& b, const Var& x, std::vector<std::int32_t> axes) {
    // The axes must cover every dimension but the first, so that the sum has shape {1} and can be
    // added to any result. A {1, 50, 256} style needs {1, 2}.
    const Var sum = b.op("reduce_sum", {{"x", x}, {"axes", b.ints(axes)}, {"keep_dims", b.boolean(false)}}, f32({1}));
    return b.op("mul", {{"x", sum}, {"y", b.scalar(0.0f)}}, f32({1}));
}

} // namespace

// Mirrors the plain duration predictor for text without negative ids, so both must change
// together. "Hello world" has 21 positions once tagged.
float fixtureDuration(std::int64_t positions) { return static_cast<float>(positions) * secondsPerPosition; }

// The duration is the number of ones in the mask times secondsPerPosition, plus a penalty if an id
// is negative. The variants then spoil that value on purpose.
void writeDurationPredictor(const fs::path& bundle, DurationVariant variant) {
    ModelBuilder b;
    const Var ids = b.input("text_ids", MLMultiArrayDataType::int32, {1, width});
    const Var mask = b.input("text_mask", MLMultiArrayDataType::float32, {1, 1, width});
    const Var style = b.input("style_dp", MLMultiArrayDataType::float32, {1, 8, 16});
    const Var positions = b.op("reduce_sum", {{"x", mask}, {"axes", b.ints({1, 2})}, {"keep_dims", b.boolean(false)}}, f32({1}));
    Var duration = b.op("mul", {{"x", positions}, {"y", b.scalar(secondsPerPosition)}}, f32({1}));
    const Var floatIds = b.op("cast", {{"x", ids}, {"dtype", b.string("fp32")}}, f32({1, width}));
    // The minimum runs over the whole row, padding included, so a padded row has a lowest id of 0
    // or less.
    const Var lowest = b.op("reduce_min", {{"x", floatIds}, {"axes", b.ints({1})}, {"keep_dims", b.boolean(false)}}, f32({1}));
    // A lowest id of -1 adds 1 * negativeIdPenalty, while 0 adds nothing; maximum keeps positive
    // ids from shortening the duration. Unmapped characters thus become visible in the length of
    // the audio.
    const Var negative =
        b.op("maximum", {{"x", b.op("mul", {{"x", lowest}, {"y", b.scalar(-negativeIdPenalty)}}, f32({1}))}, {"y", b.scalar(0.0f)}},
             f32({1}));
    duration = b.op("add", {{"x", duration}, {"y", negative}}, f32({1}));
    duration = b.op("add", {{"x", duration}, {"y", unused(b, style, {1, 2})}}, f32({1}));
    if (variant == DurationVariant::nan)
        duration = b.op("mul", {{"x", duration}, {"y", b.constant({std::numeric_limits<float>::quiet_NaN()}, {1})}}, f32({1}));
    // 1e30 is finite as a float, so a test for NaN or infinity alone lets it through, yet it is
    // far too large for any sample count.
    if (variant == DurationVariant::huge) duration = b.op("add", {{"x", duration}, {"y", b.constant({1e30f}, {1})}}, f32({1}));
    // The identity gives the final value its output name, whichever variant steps ran before it.
    b.output(b.op("identity", {{"x", duration}}, f32({1}), "duration"));
    b.write(bundle);
}

void writeTextEncoder(const fs::path& bundle) {
    ModelBuilder b;
    const Var ids = b.input("text_ids", MLMultiArrayDataType::int32, {1, width});
    const Var mask = b.input("text_mask", MLMultiArrayDataType::float32, {1, 1, width});
    const Var style = b.input("style_ttl", MLMultiArrayDataType::float32, {1, 50, 256});
    const Var floatIds = b.op("cast", {{"x", ids}, {"dtype", b.string("fp32")}}, f32({1, width}));
    // {1, 128} times {1, 1, 128} broadcasts to {1, 1, 128}: the embedding is the ids themselves,
    // with masked positions at zero.
    const Var masked = b.op("mul", {{"x", floatIds}, {"y", mask}}, f32({1, 1, width}));
    b.output(b.op("add", {{"x", masked}, {"y", unused(b, style, {1, 2})}}, f32({1, 1, width}), "text_emb"));
    b.write(bundle);
}

// Computes (noisy * 0.5 + 0.1 * current_step / total_step) * latent_mask. A latent value of 1.0 at
// step 1 of 5 gives 0.5 + 0.02 = 0.52. A positive bucket fixes the latent length, and 0 leaves it
// flexible.
void writeVectorEstimator(const fs::path& bundle, std::int64_t bucket, bool quantized) {
    ModelBuilder b;
    // For the flexible model, 16 is only the default shape; the ranges below allow any length from
    // 1 up, with -1 as no upper bound.
    const std::int64_t length = bucket > 0 ? bucket : 16;
    const ShapeFlex latentFlex = bucket > 0 ? ShapeFlex{} : ShapeFlex{{}, {{1, 1}, {channels, channels}, {1, -1}}};
    const ShapeFlex maskFlex = bucket > 0 ? ShapeFlex{} : ShapeFlex{{}, {{1, 1}, {1, 1}, {1, -1}}};
    const std::int64_t outLength = bucket > 0 ? bucket : -1;
    const Var noisy = b.input("noisy_latent", MLMultiArrayDataType::float32, {1, channels, length}, latentFlex);
    const Var textEmb = b.input("text_emb", MLMultiArrayDataType::float32, {1, 1, width});
    const Var style = b.input("style_ttl", MLMultiArrayDataType::float32, {1, 50, 256});
    const Var latentMask = b.input("latent_mask", MLMultiArrayDataType::float32, {1, 1, length}, maskFlex);
    const Var textMask = b.input("text_mask", MLMultiArrayDataType::float32, {1, 1, width});
    const Var step = b.input("current_step", MLMultiArrayDataType::float32, {1});
    const Var total = b.input("total_step", MLMultiArrayDataType::float32, {1});

    // One weight per channel; the shape {144, 1} broadcasts over the latent length. Only the
    // storage differs when quantized.
    const Var weights =
        b.constant(std::vector<float>(channels, 0.5f), {channels, 1}, quantized ? WeightStorage::int8 : WeightStorage::fp32);
    const Var scaled = b.op("mul", {{"x", noisy}, {"y", weights}}, f32({1, channels, outLength}));
    const Var place = b.op("mul", {{"x", b.op("real_div", {{"x", step}, {"y", total}}, f32({1}))}, {"y", b.scalar(0.1f)}}, f32({1}));
    // The text and style inputs do not affect the numbers, but they stay in the graph so that a
    // caller has to supply them.
    Var ties = b.op("add", {{"x", unused(b, textEmb, {1, 2})}, {"y", unused(b, style, {1, 2})}}, f32({1}));
    ties = b.op("add", {{"x", ties}, {"y", unused(b, textMask, {1, 2})}}, f32({1}));
    const Var shifted =
        b.op("add", {{"x", scaled}, {"y", b.op("add", {{"x", place}, {"y", ties}}, f32({1}))}}, f32({1, channels, outLength}));
    // The mask comes last, after the shift, so that masked steps are zero and do not carry the
    // step's offset.
    b.output(b.op("mul", {{"x", shifted}, {"y", latentMask}}, f32({1, channels, outLength}), "denoised_latent"));
    b.write(bundle);
}

// Each latent step becomes 3072 equal samples holding the mean of its channels.
void writeVocoder(const fs::path& bundle) {
    ModelBuilder b;
    const Var latent =
        b.input("latent", MLMultiArrayDataType::float32, {1, channels, 4}, ShapeFlex{{}, {{1, 1}, {channels, channels}, {1, -1}}});
    const Var mean = b.op("reduce_mean", {{"x", latent}, {"axes", b.ints({1})}, {"keep_dims", b.boolean(true)}}, f32({1, 1, -1}));
    const Var repeated =
        b.op("tile", {{"x", mean}, {"reps", b.ints({1, static_cast<std::int32_t>(samplesPerStep), 1})}}, f32({1, samplesPerStep, -1}));
    // Puts the samples of one step next to each other before flattening. Two steps with means a
    // and b give 3072 times a, then 3072 times b; without the transpose the reshape would
    // alternate a, b, a, b.
    const Var steps = b.op("transpose", {{"x", repeated}, {"perm", b.ints({0, 2, 1})}}, f32({1, -1, samplesPerStep}));
    b.output(b.op("reshape", {{"x", steps}, {"shape", b.ints({1, -1})}}, f32({1, -1}), "wav"));
    b.write(bundle);
}

std::vector<std::int64_t> fixtureIndexer() {
    std::vector<std::int64_t> indexer(1000);
    // Ids run from 1 to 90 and never hit 0, the padding id. 'a' is 97, so its id is 97 % 90 + 1 =
    // 8.
    for (std::size_t k = 0; k < indexer.size(); ++k) indexer[k] = static_cast<std::int64_t>(k % 90 + 1);
    indexer['~'] = -1;
    indexer[0xDF] = -1; // ß
    return indexer;
}

std::string indexerJson() { return nlohmann::json(fixtureIndexer()).dump(); }

// Builds data for the given dims, so that tests can also ask for unusual shapes. The dims are
// recorded as passed, while the data is nested as planes, rows and columns in every case.
Supertonic3VoiceStyleData voiceStyleData(const std::vector<std::int64_t>& ttlDims, const std::vector<std::int64_t>& dpDims) {
    const auto component = [](const std::vector<std::int64_t>& dims, float scale) {
        Supertonic3VoiceStyleData::Component c;
        c.dims = dims;
        c.type = "float32";
        // Missing dimensions count as one: {50, 256} gives one plane of 50 rows, and empty dims
        // give a single empty row.
        const std::int64_t planes = dims.size() == 3 ? dims[0] : 1;
        const std::int64_t rows = dims.size() >= 2 ? dims[dims.size() - 2] : 1;
        const std::int64_t columns = dims.empty() ? 0 : dims.back();
        for (std::int64_t p = 0; p < planes; ++p) {
            auto& plane = c.data.emplace_back();
            for (std::int64_t r = 0; r < rows; ++r) {
                auto& row = plane.emplace_back();
                // Values cycle through seven steps by position in the plane: with 16 columns, row
                // 1 starts at 16 % 7 = 2 times the scale. Planes are identical.
                for (std::int64_t k = 0; k < columns; ++k) row.push_back(scale * static_cast<float>((r * columns + k) % 7));
            }
        }
        return c;
    };
    // Different scales let a test notice when the two components are swapped.
    return {component(ttlDims, 0.01f), component(dpDims, 0.02f)};
}

// The flat form of the data that writeRepository stores as voice_styles/M1.json, row after row,
// for tests that skip loading a file.
Supertonic3VoiceStyle fixtureStyle() {
    const auto data = voiceStyleData();
    Supertonic3VoiceStyle style;
    style.name = "M1";
    for (const auto& plane : data.styleTtl.data)
        for (const auto& row : plane) style.ttlValues.insert(style.ttlValues.end(), row.begin(), row.end());
    for (const auto& plane : data.styleDp.data)
        for (const auto& row : plane) style.dpValues.insert(style.dpValues.end(), row.begin(), row.end());
    style.ttlDims = data.styleTtl.dims;
    style.dpDims = data.styleDp.dims;
    return style;
}

void writeText(const fs::path& file, const std::string& text) {
    // An output stream does not create folders, and voice_styles/ does not exist until the first
    // voice is written.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

void writeRepository(const fs::path& folder, const RepositoryOptions& options) {
    fs::create_directories(folder / "VectorEstimatorVariants");
    writeTextEncoder(folder / "TextEncoder.mlmodelc");
    writeDurationPredictor(folder / "DurationPredictor.mlmodelc", options.duration);
    writeVocoder(folder / "Vocoder.mlmodelc");
    writeVectorEstimator(folder / "VectorEstimator.mlmodelc");
    // Bucket 0 is passed explicitly to reach the quantized argument: flexible length with int8
    // weights.
    writeVectorEstimator(folder / "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc", 0, true);
    // The number in the name is the fixed latent length, so L256 takes exactly 256 steps. Tests of
    // a bucket or precision not written here need it added.
    for (const std::int64_t bucket : {128, 256, 512})
        writeVectorEstimator(folder / ("VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) + "_int4.mlmodelc"),
                             bucket);
    writeText(folder / "unicode_indexer.json", indexerJson());
    // Config and voice can be left out, so that tests can see how a folder without them is
    // handled.
    if (options.withConfig) writeText(folder / "tts.json", ttsJsonText);
    if (options.withVoice) writeText(folder / "voice_styles/M1.json", voiceStyleData().encode());
}

} // namespace kelvane::testing
