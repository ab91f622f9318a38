/*
 * Generates encoder, decoder and joint bundles that form a predictable transducer driven by the
 * mel input. The encoder averages groups of eight mel frames, the joint takes the loudest bin of a
 * step as its code, and the decoder hands back the last token in element 0 for comparison. The
 * joint's rule is the plain function answer, tabulated into the bundle, so a test that calls the
 * same function gets the same tokens as the model.
 */
#include "tests/speech/ASR/Parakeet/support/UnifiedOracleModels.h"

#include "tests/speech/ASR/Parakeet/support/OracleModelParts.h"
#include "tools/modelgen/ModelBuilder.h"

namespace kelvane::unified_oracle {

namespace fs = std::filesystem;
using oracle_parts::f32;
using oracle_parts::i32;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::modelgen::ModelBuilder;
using tolvek::modelgen::Var;

namespace {

// Last tokens 0 ... blank.
constexpr int lastCount = blankToken + 1;

} // namespace

// answer(5, 3) is 5, while answer(5, 5) and answer(0, 3) are the blank. Refusing the last token
// stops a steady sound from being emitted over and over.
int answer(int code, int last) { return code == 0 || code == last ? blankToken : code; }

// A window of 16000 samples has 101 mel frames and 12 encoder frames. The window needs at least
// 1280 samples to yield one frame.
void writeEncoder(const fs::path& bundle, const UnifiedConfig& config, int windowSamples) {
    const std::int64_t bins = config.melFeatures;
    const std::int64_t melFrames = windowSamples / 160 + 1;
    const std::int64_t frames = windowSamples / 1280;
    ModelBuilder b;
    const Var mel = b.input("mel", MLMultiArrayDataType::float32, {1, bins, melFrames});
    const Var length = b.input("mel_length", MLMultiArrayDataType::int32, {1});
    // Drops the mel frames that do not fill a group of eight: of 101 frames, 96 are kept. As 8 x
    // 160 = 1280, the slice never reaches past the input.
    const Var used = b.op("slice_by_size",
                          {{"x", mel},
                           {"begin", b.ints({0, 0, 0})},
                           {"size", b.ints({1, static_cast<std::int32_t>(bins), static_cast<std::int32_t>(frames * 8)})}},
                          f32({1, bins, frames * 8}));
    const Var blocks =
        b.op("reshape", {{"x", used}, {"shape", b.ints({1, static_cast<std::int32_t>(bins), static_cast<std::int32_t>(frames), 8})}},
             f32({1, bins, frames, 8}));
    // Averages over the group axis only, so bins stay separate and remain readable as codes.
    b.output(b.op("reduce_mean", {{"x", blocks}, {"axes", b.ints({3})}, {"keep_dims", b.boolean(false)}}, f32({1, bins, frames}),
                  "encoder"));
    // Rounds down like the frame count above: 101 mel frames give 12.
    b.output(b.op("floor_div", {{"x", length}, {"y", b.integer(8)}}, i32({1}), "encoder_length"));
    b.write(bundle);
}

void writeDecoder(const fs::path& bundle, const UnifiedConfig& config) {
    const std::vector<std::int64_t> state{config.decoderLayers, 1, config.decoderHidden};
    ModelBuilder b;
    const Var targets = b.input("targets", MLMultiArrayDataType::int32, {1, 1});
    // No operation reads this input, so the target counts as fed whatever its length says.
    b.input("target_length", MLMultiArrayDataType::int32, {1});
    const Var h = b.input("h_in", MLMultiArrayDataType::float32, state);
    const Var c = b.input("c_in", MLMultiArrayDataType::float32, state);
    const Var token = b.op(
        "reshape", {{"x", b.op("cast", {{"x", targets}, {"dtype", b.string("fp32")}}, f32({1, 1}))}, {"shape", b.ints({1, 1, 1})}},
        f32({1, 1, 1}));
    b.output(b.op("pad", {{"x", token}, {"pad", b.ints({0, config.decoderHidden - 1, 0, 0})}}, f32({1, config.decoderHidden, 1}),
                  "decoder"));
    // Starting from zero, the states hold the number of chained decoder calls.
    b.output(b.op("add", {{"x", h}, {"y", b.scalar(1.0f)}}, f32(state), "h_out"));
    b.output(b.op("add", {{"x", c}, {"y", b.scalar(1.0f)}}, f32(state), "c_out"));
    b.write(bundle);
}

// Codes run from 0 to M - 1 and last tokens from 0 to 1024, the blank included, so the table has
// 1025 entries per code. A last token outside that range would select an entry of another row.
void writeJoint(const fs::path& bundle, const UnifiedConfig& config, bool withProb) {
    const std::int64_t bins = config.melFeatures;
    ModelBuilder b;
    const Var step = b.input("encoder_step", MLMultiArrayDataType::float32, {1, bins, 1});
    const Var dec = b.input("decoder_step", MLMultiArrayDataType::float32, {1, config.decoderHidden, 1});
    const Var code =
        b.op("reshape",
             {{"x", b.op("reduce_argmax", {{"x", step}, {"axis", b.integer(1)}, {"keep_dims", b.boolean(false)}}, i32({1, 1}))},
              {"shape", b.ints({1})}},
             i32({1}));
    const Var lastValue =
        b.op("slice_by_size", {{"x", dec}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 1, 1})}}, f32({1, 1, 1}));
    const Var last = b.op(
        "reshape", {{"x", b.op("cast", {{"x", lastValue}, {"dtype", b.string("int32")}}, i32({1, 1, 1}))}, {"shape", b.ints({1})}},
        i32({1}));
    std::vector<std::int32_t> table(static_cast<std::size_t>(bins * lastCount));
    for (int k = 0; k < bins; ++k)
        for (int l = 0; l < lastCount; ++l) table[static_cast<std::size_t>(k * lastCount + l)] = answer(k, l);
    // Code 5 after token 3 reads entry 5 x 1025 + 3 = 5128, which holds 5.
    const Var index = b.op("add", {{"x", b.op("mul", {{"x", code}, {"y", b.integer(lastCount)}}, i32({1}))}, {"y", last}}, i32({1}));
    b.output(b.op("gather", {{"x", b.constantInts(table, {bins * lastCount})}, {"indices", index}, {"axis", b.integer(0)}}, i32({1}),
                  "token_id"));
    if (withProb) {
        // The probability follows the code even when the answer is blank: code 64 gives 0.25
        // either way.
        const Var codeValue = b.op("cast", {{"x", code}, {"dtype", b.string("fp32")}}, f32({1}));
        b.output(b.op("mul", {{"x", codeValue}, {"y", b.scalar(1.0f / 256)}}, f32({1}), "token_prob"));
    }
    b.write(bundle);
}

} // namespace kelvane::unified_oracle
