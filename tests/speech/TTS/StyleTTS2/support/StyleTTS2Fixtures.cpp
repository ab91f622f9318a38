/*
 * Writes tiny Core ML bundles, a tone WAV and a small lexicon for the StyleTTS2 tests. The model
 * writers declare inputs, chain the small op helpers and name their outputs, using plain
 * arithmetic such as means, ramps and offsets, so a test can work out the expected arrays by hand.
 * Some inputs are declared only to complete the interface and do not affect the result.
 * writeStyleTTS2Folder calls the model writers and passes on the options that change single
 * models. Shapes have to agree between the writers, because one model's output has the layout of a
 * later model's input.
 */
#include "StyleTTS2Fixtures.h"

#include "speech/Shared/AudioWAV.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <utility>
#include <vector>

namespace kelvane::testing {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// The batch size stays 1 and the token count may be 1 to 512. The {1, 4} given with it at the
// inputs is just the default shape.
const ShapeFlex tokenRow{{}, {{1, 1}, {1, 512}}};
// Fixed leading dimensions, open last one.
ShapeFlex fixedThenOpen(const std::vector<std::int64_t>& shape) {
    ShapeFlex flex;
    // {1, 1, 80, 10} gives the ranges 1-1, 1-1, 80-80 and then 1 to open. Comparing i + 1 avoids
    // size() - 1, which would wrap for an empty shape.
    for (std::size_t i = 0; i + 1 < shape.size(); ++i) flex.ranges.push_back({shape[i], shape[i]});
    flex.ranges.push_back({1, -1});
    return flex;
}

// Token ids arrive as int32 and must be cast before they meet the float constants, since the
// arithmetic ops need both operands of one type.
Var toFloat(ModelBuilder& b, const Var& x, std::vector<std::int64_t> shape) {
    return b.op("cast", {{"x", x}, {"dtype", b.string("fp32")}}, f32(std::move(shape)));
}
// `shape` is the operand the op works with at run time, where -1 means "work this size out". `out`
// is only the declared result type, where -1 means a size not known in advance. They must describe
// the same layout.
Var reshape(ModelBuilder& b, const Var& x, const std::vector<std::int32_t>& shape, std::vector<std::int64_t> out) {
    return b.op("reshape", {{"x", x}, {"shape", b.ints(shape)}}, f32(std::move(out)));
}
// Operands broadcast, and the caller states the result: [1, 1, N] times [1, 4, 1] must be declared
// as [1, 4, N].
Var mul(ModelBuilder& b, const Var& x, const Var& y, std::vector<std::int64_t> out) {
    return b.op("mul", {{"x", x}, {"y", y}}, f32(std::move(out)));
}
Var add(ModelBuilder& b, const Var& x, const Var& y, std::vector<std::int64_t> out) {
    return b.op("add", {{"x", x}, {"y", y}}, f32(std::move(out)));
}
// Reduced axes stay as size 1, so the rank is unchanged and the declared shape must list them too.
Var meanOver(ModelBuilder& b, const Var& x, const std::vector<std::int32_t>& axes, std::vector<std::int64_t> out) {
    return b.op("reduce_mean", {{"x", x}, {"axes", b.ints(axes)}, {"keep_dims", b.boolean(true)}}, f32(std::move(out)));
}
// Repeats the whole axis, not single elements: two repeats of a, b give a, b, a, b.
Var tile(ModelBuilder& b, const Var& x, const std::vector<std::int32_t>& reps, std::vector<std::int64_t> out) {
    return b.op("tile", {{"x", x}, {"reps", b.ints(reps)}}, f32(std::move(out)));
}
// Gives each channel its own factor, so swapped or transposed channels change the numbers: ramp(4,
// 1, 1) is 1, 2, 3, 4.
std::vector<float> ramp(std::size_t count, float start, float step) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = start + step * static_cast<float>(i);
    return values;
}
// The identity op exists to carry the output name, so a value used elsewhere in the graph can also
// be an output.
Var named(ModelBuilder& b, const Var& x, const std::string& name, std::vector<std::int64_t> shape) {
    return b.op("identity", {{"x", x}}, f32(std::move(shape)), name);
}

// Channel c of "t_en" is (token + mask) x (c + 1). Token 50 with mask 0 gives 50, 100, 150, 200,
// and mask 1 gives 51, 102, 153, 204.
void writeTextEncoder(const fs::path& bundle) {
    ModelBuilder b;
    const Var tokens = b.input("tokens", MLMultiArrayDataType::int32, {1, 4}, tokenRow);
    b.input("input_lengths", MLMultiArrayDataType::int32, {1});
    const Var mask = b.input("text_mask", MLMultiArrayDataType::float32, {1, 4}, tokenRow);
    const Var ids = reshape(b, add(b, toFloat(b, tokens, {1, -1}), mask, {1, -1}), {1, 1, -1}, {1, 1, -1});
    b.output(named(b, mul(b, ids, b.constant(ramp(4, 1.0f, 1.0f), {1, 4, 1}), {1, 4, -1}), "t_en", {1, 4, -1}));
    b.write(bundle);
}

// The length is fixed at `t`, so shorter text has to be padded to it. Token 43 with mask 1 gives
// 43 to 258 over the 6 channels of "d_en" and 21.5 to 96.75 over the 8 features of "bert_dur";
// mask 0 gives zeros. The token axis is last in "d_en" but second in "bert_dur".
void writeBert(const fs::path& bundle, std::int64_t t, bool threeOutputs) {
    ModelBuilder b;
    const Var tokens = b.input("tokens", MLMultiArrayDataType::int32, {1, t});
    const Var mask = b.input("attention_mask", MLMultiArrayDataType::int32, {1, t});
    // The product is taken while both operands are int32, and only the result is cast.
    const Var masked = toFloat(b, b.op("mul", {{"x", tokens}, {"y", mask}}, OutType{ScalarType::int32, {1, t}}), {1, t});
    const Var row = reshape(b, masked, {1, 1, static_cast<std::int32_t>(t)}, {1, 1, t});
    b.output(named(b, mul(b, row, b.constant(ramp(6, 1.0f, 1.0f), {1, 6, 1}), {1, 6, t}), "d_en", {1, 6, t}));
    const Var column = reshape(b, masked, {1, static_cast<std::int32_t>(t), 1}, {1, t, 1});
    b.output(named(b, mul(b, column, b.constant(ramp(8, 0.5f, 0.25f), {1, 1, 8}), {1, t, 8}), "bert_dur", {1, t, 8}));
    if (threeOutputs) b.output(named(b, column, "extra", {1, t, 1}));
    b.write(bundle);
}

// Value i of "ref_s" is the mean of the mel times 0.01 x (i + 1), so a mean of 2 gives 0.02 up to
// 5.12, whatever the number of frames.
void writeRefEncoder(const fs::path& bundle) {
    ModelBuilder b;
    const Var mel = b.input("mel", MLMultiArrayDataType::float32, {1, 1, 80, 10}, fixedThenOpen({1, 1, 80, 10}));
    const Var mean = reshape(b, meanOver(b, mel, {1, 2, 3}, {1, 1, 1, 1}), {1, 1}, {1, 1});
    b.output(named(b, mul(b, mean, b.constant(ramp(256, 0.01f, 0.01f), {1, 256}), {1, 256}), "ref_s", {1, 256}));
    b.write(bundle);
}

// Adds the inputs with different weights, so a change in any of them reaches "s_pred": features +
// 0.1 x noise + 0.01 x mean(aux) + 0.001 x mean(embedding). With 1, 0.5, 0.2 and 40 that is 1 +
// 0.05 + 0.002 + 0.04 = 1.092. The embedding mean runs over all `t` rows, so zero rows from
// padding lower it and the same text gives another value in a longer bucket.
void writeSampler(const fs::path& bundle, std::int64_t t) {
    ModelBuilder b;
    const Var noise = b.input("noise_init", MLMultiArrayDataType::float32, {1, 1, 256});
    const Var aux = b.input("noises_aux", MLMultiArrayDataType::float32, {4, 1, 1, 256});
    const Var embedding = b.input("embedding", MLMultiArrayDataType::float32, {1, t, 8});
    const Var features = b.input("features", MLMultiArrayDataType::float32, {1, 256});
    const Var noiseRow = mul(b, reshape(b, noise, {1, 256}, {1, 256}), b.scalar(0.1f), {1, 256});
    const Var auxMean = reshape(b, meanOver(b, aux, {0, 1, 2, 3}, {1, 1, 1, 1}), {1, 1}, {1, 1});
    const Var embeddingMean = reshape(b, meanOver(b, embedding, {0, 1, 2}, {1, 1, 1}), {1, 1}, {1, 1});
    const Var offsets = add(b, mul(b, auxMean, b.scalar(0.01f), {1, 1}), mul(b, embeddingMean, b.scalar(0.001f), {1, 1}), {1, 1});
    b.output(named(b, add(b, add(b, features, noiseRow, {1, 256}), offsets, {1, 256}), "s_pred", {1, 256}));
    b.write(bundle);
}

// The logits are the mask value plus durationLogit, the same for the K classes of a token. A token
// with mask 0 keeps the default 20, where the sigmoid is almost 1, so its three classes sum to
// about 3 frames.
void writeDurationPredictor(const fs::path& bundle, const StyleTTS2FixtureOptions& options) {
    ModelBuilder b;
    b.input("d_en", MLMultiArrayDataType::float32, {1, 6, 4}, fixedThenOpen({1, 6, 4}));
    b.input("s", MLMultiArrayDataType::float32, {1, 128});
    const Var mask = b.input("text_mask", MLMultiArrayDataType::float32, {1, 4}, tokenRow);
    Var column = reshape(b, mask, {1, -1, 1}, {1, -1, 1});
    // Appends one zero row on the token axis, so a mask of 4 tokens gives 5 rows of logits.
    if (options.logitsForExtraToken)
        column = b.op("concat", {{"values", std::vector<Var>{column, b.constant({0.0f}, {1, 1, 1})}}, {"axis", b.integer(1)}},
                      f32({1, -1, 1}));
    const std::int64_t k = options.durationClasses;
    const Var logits =
        add(b, column, b.constant(std::vector<float>(static_cast<std::size_t>(k), options.durationLogit), {1, 1, k}), {1, -1, k});
    // The padding option applies to this output alone; "d" is written without it.
    b.output(named(b, logits, "duration_logits", {1, -1, k}), options.paddedLogits);
    // Starts from the mask again and not from `column`, so "d" keeps N rows even when the logits
    // have N + 1. A token with mask 0 gets 1, 2, 3, 4, 5.
    b.output(named(b, add(b, reshape(b, mask, {1, -1, 1}, {1, -1, 1}), b.constant(ramp(5, 1.0f, 1.0f), {1, 1, 5}), {1, -1, 5}), "d",
                   {1, -1, 5}));
    b.write(bundle);
}

// Averages the 5 channels of each frame and repeats the row, so F frames become 2F values. The
// three outputs differ by a factor: a frame mean of 8 gives F0 8, N 4 and har 2, which exposes
// outputs bound to the wrong name. "har" has rank 3, the other two rank 2.
void writeProsody(const fs::path& bundle) {
    ModelBuilder b;
    const Var en = b.input("en", MLMultiArrayDataType::float32, {1, 5, 4}, fixedThenOpen({1, 5, 4}));
    b.input("s", MLMultiArrayDataType::float32, {1, 128});
    const Var twice = tile(b, meanOver(b, en, {1}, {1, 1, -1}), {1, 1, 2}, {1, 1, -1});
    b.output(named(b, mul(b, twice, b.scalar(0.25f), {1, 1, -1}), "har", {1, 1, -1}));
    b.output(named(b, reshape(b, mul(b, twice, b.scalar(0.5f), {1, 1, -1}), {1, -1}, {1, -1}), "N", {1, -1}));
    b.output(named(b, reshape(b, twice, {1, -1}, {1, -1}), "F0", {1, -1}));
    b.write(bundle);
}

// Channel c of "x_pre" is f0 x 0.001 x (c + 1), so its length follows the 2F pitch values. The
// short form takes the channel mean of `asr` instead, which has only F entries, while the inputs
// stay the same.
void writeDecoderPre(const fs::path& bundle, bool shortOutput) {
    ModelBuilder b;
    const Var asr = b.input("asr", MLMultiArrayDataType::float32, {1, 4, 4}, fixedThenOpen({1, 4, 4}));
    const Var f0 = b.input("f0_pred", MLMultiArrayDataType::float32, {1, 8}, fixedThenOpen({1, 8}));
    b.input("n_pred", MLMultiArrayDataType::float32, {1, 8}, fixedThenOpen({1, 8}));
    b.input("ref", MLMultiArrayDataType::float32, {1, 128});
    const Var source = shortOutput ? meanOver(b, asr, {1}, {1, 1, -1}) : reshape(b, f0, {1, 1, -1}, {1, 1, -1});
    b.output(named(b, mul(b, source, b.constant(ramp(512, 0.001f, 0.001f), {1, 512, 1}), {1, 512, -1}), "x_pre", {1, 512, -1}));
    b.write(bundle);
}

void writeDecoderUpsample(const fs::path& bundle) {
    ModelBuilder b;
    const Var x = b.input("x_pre", MLMultiArrayDataType::float32, {1, 512, 8}, fixedThenOpen({1, 512, 8}));
    const Var ref = b.input("ref", MLMultiArrayDataType::float32, {1, 128});
    b.input("har_source", MLMultiArrayDataType::float32, {1, 1, 8}, fixedThenOpen({1, 1, 8}));
    // "x_pre" already has two entries per frame, hence half the samples per frame: F = 4 gives 8
    // entries, and 8 x 150 = 1200 = 4 x 300 samples. The mean over the 512 channels is 0.2565
    // times the pitch value.
    const Var perFrame = tile(b, meanOver(b, x, {1}, {1, 1, -1}), {1, 1, fixtureSamplesPerFrame / 2}, {1, 1, -1});
    // The acoustic style (and so the noise seed, through the predicted style) shifts every sample.
    const Var style = reshape(b, meanOver(b, ref, {0, 1}, {1, 1}), {1, 1, 1}, {1, 1, 1});
    b.output(named(b, add(b, perFrame, style, {1, 1, -1}), "waveform", {1, 1, -1}));
    b.write(bundle);
}

// Binary mode keeps line ends as given, and the temporary stream closes at the end of the
// statement, so the file can be read on return.
void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }

} // namespace

void writeStyleTTS2Folder(const fs::path& folder, const StyleTTS2FixtureOptions& options) {
    fs::create_directories(folder);
    writeTextEncoder(folder / "text_encoder_fp16.mlmodelc");
    // BERT and the sampler must share the length 57, because the sampler takes the [1, t, 8]
    // duration features as its embedding.
    writeBert(folder / "bert_fp16.mlmodelc", 57, options.bertThreeOutputs);
    writeRefEncoder(folder / "ref_encoder_fp16.mlmodelc");
    writeSampler(folder / "fused_diffusion_sampler_fp16.mlmodelc", 57);
    writeDurationPredictor(folder / "duration_predictor_fp16.mlmodelc", options);
    writeProsody(folder / "fused_f0n_har_source.mlmodelc");
    writeDecoderPre(folder / "decoder_pre_fp16.mlmodelc", options.shortDecoderPre);
    writeDecoderUpsample(folder / "decoder_upsample_fp16.mlmodelc");
    // Only these two models have a fixed token count, so only they need a bundle per length. The
    // third BERT output is left out here whatever the options say.
    for (const std::int64_t t : {64, 128, 256}) {
        writeBert(folder / ("bert_fp16_t" + std::to_string(t) + ".mlmodelc"), t, false);
        writeSampler(folder / ("fused_diffusion_sampler_fp16_t" + std::to_string(t) + ".mlmodelc"), t);
    }
}

void writeReferenceWav(const fs::path& file, double seconds, int sampleRate) {
    // A fractional sample count is cut: 0.5 s at 24000 Hz gives 12000 samples.
    std::vector<float> samples(static_cast<std::size_t>(seconds * sampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / sampleRate));
    const auto bytes = AudioWAV::data(samples, sampleRate, false);
    // An output stream does not create missing folders, so this has to come before the write.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeLexicon(const fs::path& folder) {
    // nlohmann makes a braced list an object when every element is a pair starting with a string,
    // as here. An inner list such as {"ɑ", "i"} holds plain strings and so stays an array.
    nlohmann::json lower = {
        {"hello", {"h", "ə", "l", "O"}},
        {"world", {"w", "ɜ", "ɹ", "l", "d"}},
        {"ai", {"ɑ", "i"}},
        {"okay", {"O", "k", "A"}},
    };
    // These keys keep their case. The stress mark in "Hey" is an array element of its own, like a
    // phoneme.
    nlohmann::json caseSensitive = {
        {"A", {"A"}},      {"B", {"b", "i"}}, {"F", {"ɛ", "f"}},        {"I", {"I"}},
        {"S", {"ɛ", "s"}}, {"U", {"j", "u"}}, {"Hey", {"h", "ˈ", "A"}},
    };
    fs::create_directories(folder);
    writeText(folder / "us_lexicon_cache.json", nlohmann::json{{"lower", lower}, {"caseSensitive", caseSensitive}}.dump());
}

} // namespace kelvane::testing
