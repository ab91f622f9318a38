/*
 * Builds tiny Canary models whose output follows from a lookup table instead of trained weights.
 * Audio becomes a small feature block, the encoder answers with a constant, the decoder turns each
 * token id into a one-hot vector, and the projection maps that vector to the token that should
 * follow. The stages agree on the hidden width and frame count from CanaryConfig, so the files fit
 * together in the real pipeline. With the default table, a prompt ending in 13 yields 20, 21, 22,
 * 23 and then the end token.
 */
#include "tests/speech/ASR/Canary/support/CanaryOracleModels.h"

#include "speech/ASR/Canary/CanaryConfig.h"
#include "tests/speech/ASR/Parakeet/support/OracleModelParts.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

namespace kelvane::canary_oracle {

namespace fs = std::filesystem;
using oracle_parts::f32;
using oracle_parts::i32;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::modelgen::ModelBuilder;
using tolvek::modelgen::OutType;
using tolvek::modelgen::ScalarType;
using tolvek::modelgen::Var;
using tolvek::modelgen::WeightStorage;

namespace {

constexpr std::int64_t hidden = CanaryConfig::encoderHidden;
constexpr std::int64_t frames = CanaryConfig::encoderFrames;

} // namespace

std::vector<std::int32_t> prompt() { return {16053, 7, 4, 16, 64, 64, 5, 9, 11, 13}; }

void writePreprocessor(const fs::path& bundle) {
    ModelBuilder b;
    const Var audio = b.input("audio_signal", MLMultiArrayDataType::float32, {1, CanaryConfig::maxSamples});
    const Var length = b.input("audio_length", MLMultiArrayDataType::int32, {1});
    // Sample i ends up in row i / 16 and column i % 16 of the features, so sample 35 is at row 2,
    // column 3. Samples from 64 on have no effect on "processed".
    const Var head = b.op("slice_by_size", {{"x", audio}, {"begin", b.ints({0, 0})}, {"size", b.ints({1, 64})}}, f32({1, 64}));
    b.output(b.op("reshape", {{"x", head}, {"shape", b.ints({1, 4, 16})}}, f32({1, 4, 16}), "processed"));
    // Floor division drops an unfinished frame: 240000 samples give 1500 frames, and 159 samples
    // give 0.
    b.output(b.op("floor_div", {{"x", length}, {"y", b.integer(160)}}, i32({1}), "processed_length"));
    b.write(bundle);
}

namespace {

// One graph serves both writers below, so the compiled bundle and the package cannot drift apart.
ModelBuilder encoder(const Options& options) {
    ModelBuilder b;
    const Var features = b.input("features", MLMultiArrayDataType::float32, {1, 4, 16});
    const Var length = b.input("features_length", MLMultiArrayDataType::int32, {1});
    // Depends on its input so the runtime cannot treat it as a constant.
    const Var zero = b.op(
        "mul",
        {{"x", b.op("reduce_sum", {{"x", features}, {"axes", b.ints({0, 1, 2})}, {"keep_dims", b.boolean(true)}}, f32({1, 1, 1}))},
         {"y", b.scalar(0.0f)}},
        f32({1, 1, 1}));
    // For finite features the sum times zero is zero, so the addition leaves each value at exactly
    // 0.5 whatever the audio was.
    const Var filled = b.filled({1, hidden, options.encoderFrames}, 0.5f);
    b.output(b.op("add", {{"x", filled}, {"y", zero}}, f32({1, hidden, options.encoderFrames}), "encoder"), options.paddedEncoderRows);
    // The second reduction rounds down as well: a full window of 1500 feature frames reports 187
    // valid encoder frames, one below the default 188 of the array.
    b.output(b.op("floor_div", {{"x", length}, {"y", b.integer(8)}}, i32({1}), "encoder_length"));
    return b;
}

} // namespace

void writeEncoder(const fs::path& bundle, const Options& options) { encoder(options).write(bundle); }

void writeEncoderPackage(const fs::path& package, const Options& options) { encoder(options).writePackage(package); }

void writeDecoder(const fs::path& bundle, const Options& options) {
    const std::int64_t length = options.sequenceLength;
    ModelBuilder b;
    const Var ids = b.input("input_ids", MLMultiArrayDataType::int32, {1, length});
    // This input and the next two are declared but read by no operation. They give the model the
    // interface a caller must fill, while the result depends on the ids alone.
    b.input("decoder_mask", MLMultiArrayDataType::float32, {1, length});
    b.input("encoder_embeddings", MLMultiArrayDataType::float32, {1, frames, hidden});
    b.input("encoder_mask", MLMultiArrayDataType::float32, {1, frames});
    // Prompt ids can exceed the one-hot width, so they are wrapped first: 16053 mod 1024 is 693.
    // Ids below 1024 stay as they are, which keeps the keys of the follower table usable as row
    // numbers.
    const Var wrapped = b.op("mod", {{"x", ids}, {"y", b.integer(static_cast<std::int32_t>(hidden))}}, i32({1, length}));
    b.output(
        b.op("one_hot",
             {{"indices", wrapped}, {"one_hot_vector_size", b.integer(static_cast<std::int32_t>(hidden))}, {"axis", b.integer(-1)}},
             f32({1, length, hidden}), "decoder"));
    b.write(bundle);
}

void writeProjection(const fs::path& bundle, const Options& options) {
    std::vector<float> weights(static_cast<std::size_t>(hidden * logitCount), 0.0f);
    for (std::int64_t t = 0; t < hidden; ++t) {
        const auto found = options.next.find(static_cast<int>(t));
        const int next = found != options.next.end() ? found->second : CanaryConfig::eosId;
        // The matrix is stored row by row with 64 columns, so the default pair 13 to 20 sets
        // element 13 * 64 + 20 = 852. Followers must lie in 0 to 63, or the index would land in
        // another row or outside the matrix.
        weights[static_cast<std::size_t>(t * logitCount + next)] = 1.0f;
    }
    ModelBuilder b;
    const Var state = b.input("hidden", MLMultiArrayDataType::float32, {1, hidden});
    // Multiplying by the one-hot vector of t picks out row t, so the scores are 1 at the follower
    // and 0 elsewhere. Half-precision storage holds both values exactly.
    const Var scores =
        b.op("matmul", {{"x", state}, {"y", b.constant(weights, {hidden, logitCount}, WeightStorage::fp16)}}, f32({1, logitCount}));
    // All three types carry the same scores under the same output name. The values are 0 and 1, so
    // neither cast changes which token wins.
    switch (options.logits) {
    case Options::Logits::float32: b.output(b.op("identity", {{"x", scores}}, f32({1, logitCount}), "logits")); break;
    case Options::Logits::float16:
        b.output(b.op("cast", {{"x", scores}, {"dtype", b.string("fp16")}}, OutType{ScalarType::fp16, {1, logitCount}}, "logits"));
        break;
    case Options::Logits::int32:
        b.output(b.op("cast", {{"x", scores}, {"dtype", b.string("int32")}}, i32({1, logitCount}), "logits"));
        break;
    }
    b.write(bundle);
}

std::string vocabularyJson() {
    nlohmann::json vocab = nlohmann::json::object();
    const char* special[] = {"<unk>", "<|startoftranscript|>", "<pad>", "<|endoftext|>"};
    for (int id = 0; id < logitCount; ++id) {
        std::string piece;
        if (id < 4) piece = special[id];
        else if (id < 20) piece = "<|tag" + std::to_string(id) + "|>";
        else if (id == 20) piece = "\u2581Hello";
        else if (id == 21) piece = "\u2581world";
        else if (id == 22) piece = "<|en|>";
        else if (id == 23) piece = "!";
        else piece = "\u2581w" + std::to_string(id);
        // Keys are ids written in decimal. The JSON object sorts them as text, with "10" ahead of
        // "2", so a reader has to use the key and not the position.
        vocab[std::to_string(id)] = piece;
    }
    return vocab.dump();
}

void writeModelFolder(const fs::path& folder, CanaryPrecision precision, const Options& options) {
    fs::create_directories(folder);
    // The suffix goes on the encoder and decoder alone. Calling this again for another precision
    // in the same folder adds a second pair and rewrites the shared files.
    const std::string suffix = CanaryConfig::fileSuffix(precision);
    writePreprocessor(folder / "Preprocessor.mlmodelc");
    writeEncoder(folder / ("Encoder" + suffix + ".mlmodelc"), options);
    writeDecoder(folder / ("Decoder" + suffix + ".mlmodelc"), options);
    writeProjection(folder / "Projection.mlmodelc", options);
    oracle_parts::writeText(folder / "vocab.json", vocabularyJson());
}

} // namespace kelvane::canary_oracle
