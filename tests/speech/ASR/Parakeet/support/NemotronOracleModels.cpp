/*
 * Builds model bundles whose answers follow a fixed table, and works out in plain C++ the result a
 * recognizer should get from them. The encoder graph turns the loudest mel band in the middle of a
 * slot into a code, and the joint graphs look up the next token from that code and the last token.
 * expect() walks the same jointTable() without running a model, so the table, its stride and the
 * slot count have to agree on both sides. writeModelSet() writes the bundles, vocabulary and
 * metadata from one Geometry.
 */
#include "tests/speech/ASR/Parakeet/support/NemotronOracleModels.h"

#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "speech/Shared/Download/ModelNames.h"
#include "tests/speech/ASR/Parakeet/support/EouOracleModels.h"
#include "tests/speech/ASR/Parakeet/support/OracleModelParts.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace kelvane::nemotron_oracle {

namespace fs = std::filesystem;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::modelgen::Arg;
using tolvek::modelgen::ModelBuilder;
using tolvek::modelgen::ShapeFlex;
using tolvek::modelgen::Var;
using namespace oracle_parts;

namespace {

constexpr int tableStride = eou_oracle::tokenCount; // last tokens 0 ... 1026

// "logits" [1, 1, 1, 1025] = -|id - table[code * 1027 + last]|: largest at the table's token.
void logitsOutput(ModelBuilder& b, const Var& code, const Var& last) {
    // The stride stays 1027 although there are only 1025 logits, because jointTable() has already
    // turned both ending answers into 1024, the last logit. Code 2 after token 5 reads entry 2 *
    // 1027 + 5 = 2059.
    distanceLogits(b, tableEntry(b, jointTable(), tableStride, code, last), 1, logitCount);
}

std::vector<std::int64_t> stateShape(const Geometry& g) { return {g.decoderLayers, 1, g.decoderHidden}; }

void writeEncoder(const fs::path& bundle, const Geometry& g, bool zero) {
    const int slots = g.slotsPerChunk();
    const std::int64_t bands = g.melFeatures;
    ModelBuilder b;
    ShapeFlex flex;
    // The -1 leaves the frame count open upwards. Longer input is accepted, but the gather below
    // reads fixed frame indices, so extra frames at the end change nothing.
    flex.ranges = {{1, 1}, {bands, bands}, {g.totalMelFrames, -1}};
    const Var mel = b.input("mel", MLMultiArrayDataType::float32, {1, bands, g.totalMelFrames}, flex);
    b.input("mel_length", MLMultiArrayDataType::int32, {1});
    const Var channel = b.input("cache_channel", MLMultiArrayDataType::float32, g.cacheChannelShape);
    const Var time = b.input("cache_time", MLMultiArrayDataType::float32, g.cacheTimeShape);
    const Var length = b.input("cache_len", MLMultiArrayDataType::int32, {1});

    std::vector<std::int32_t> middles;
    // A slot spans 8 mel frames behind the pre-encode cache, and offset 4 picks its middle, away
    // from the neighbouring tones. With a cache of 9 and 7 slots the indices are 13, 21 ... 61,
    // inside the 65 input frames.
    for (int slot = 0; slot < slots; ++slot) middles.push_back(g.preEncodeCache + slot * 8 + 4);
    const Var middle = b.op("gather", {{"x", mel}, {"indices", b.ints(middles)}, {"axis", b.integer(2)}}, f32({1, bands, slots}));
    const Var band = b.op("reduce_argmax", {{"x", middle}, {"axis", b.integer(1)}, {"keep_dims", b.boolean(false)}}, i32({1, slots}));
    const Var code =
        b.op("reshape",
             {{"x", b.op("cast", {{"x", band}, {"dtype", b.string("fp32")}}, f32({1, slots}))}, {"shape", b.ints({1, 1, slots})}},
             f32({1, 1, slots}));
    const float scale = zero ? 0.0f : 1.0f;
    // Multiplying by 0 and adding the scale yields a constant row in the shape of the codes. The
    // ones keep a frame of code 0 distinguishable from the output of the all-zero encoder.
    const Var marker =
        b.op("add", {{"x", b.op("mul", {{"x", code}, {"y", b.scalar(0.0f)}}, f32({1, 1, slots}))}, {"y", b.scalar(scale)}},
             f32({1, 1, slots}));
    const Var scaled = b.op("mul", {{"x", code}, {"y", b.scalar(scale)}}, f32({1, 1, slots}));
    const Var rows = b.op("concat", {Arg("values", std::vector<Var>{scaled, marker}), {"axis", b.integer(1)}}, f32({1, 2, slots}));
    // Appends zero channels behind the two rows, six of them at a width of 8, so encoderDim must
    // be at least 2.
    b.output(b.op("pad", {{"x", rows}, {"pad", b.ints({0, g.encoderDim - 2, 0, 0})}}, f32({1, g.encoderDim, slots}), "encoded"));
    // Each cache counts the encoder calls it has passed through, so a cache that is lost or reset
    // between chunks shows in its values.
    b.output(b.op("add", {{"x", channel}, {"y", b.scalar(1.0f)}}, f32(g.cacheChannelShape), "cache_channel_out"));
    b.output(b.op("add", {{"x", time}, {"y", b.scalar(1.0f)}}, f32(g.cacheTimeShape), "cache_time_out"));
    b.output(b.op("add", {{"x", length}, {"y", b.integer(1)}}, i32({1}), "cache_len_out"));
    b.write(bundle);
}

void writeJoint(const fs::path& bundle, const Geometry& g) {
    ModelBuilder b;
    const Var encoder = b.input("encoder", MLMultiArrayDataType::float32, {1, g.encoderDim, 1});
    const Var decoder = b.input("decoder", MLMultiArrayDataType::float32, {1, g.decoderHidden, 1});
    // Element 0 of the decoder output is the token that writeTokenEchoDecoder() put there, so this
    // joint learns the last token only through the decoder's output.
    logitsOutput(b, firstAsInt(b, encoder), firstAsInt(b, decoder));
    b.write(bundle);
}

void writeFused(const fs::path& bundle, const Geometry& g) {
    ModelBuilder b;
    const DecoderInputs in = decoderInputs(b, stateShape(g));
    const Var encoder = b.input("encoder", MLMultiArrayDataType::float32, {1, g.encoderDim, 1});
    // The integer token goes straight into the table index, without the float round trip of the
    // separate decoder and joint. The reshape gives it the rank of the code it is added to.
    const Var last = b.op("reshape", {{"x", in.token}, {"shape", b.ints({1, 1, 1})}}, i32({1, 1, 1}));
    logitsOutput(b, firstAsInt(b, encoder), last);
    recurrentOutputs(b, stateShape(g), b.op("cast", {{"x", last}, {"dtype", b.string("fp32")}}, f32({1, 1, 1})), in.h, in.c);
    b.write(bundle);
}

} // namespace

Geometry small() { return {}; }

Geometry real() {
    // The mel and chunk fields keep their defaults, so a script has the same slots and timings as
    // with small().
    Geometry g;
    g.cacheChannelShape = {1, 24, 70, 1024};
    g.cacheTimeShape = {1, 24, 1024, 8};
    g.encoderDim = 1024;
    g.decoderHidden = 640;
    g.decoderLayers = 2;
    return g;
}

std::vector<std::int32_t> jointTable() {
    std::vector<std::int32_t> table = eou_oracle::jointTable();
    for (auto& token : table)
        if (token == eou_oracle::blankToken || token == eou_oracle::eouToken) token = blankToken;
    return table;
}

// Codes missing up to chunks * slots count as silence, and surplus codes are ignored. lastToken
// indexes a table row, so it must lie in 0 ... 1026.
Expectation expect(const std::vector<int>& codes, const Geometry& geometry, int chunks, std::int64_t firstFrame, int lastToken) {
    static const auto table = jointTable();
    Expectation expectation;
    int last = lastToken;
    const int slots = geometry.slotsPerChunk();
    std::vector<std::string> pieces;
    for (std::int64_t slot = 0; slot < static_cast<std::int64_t>(chunks) * slots; ++slot) {
        const int code = slot < static_cast<std::int64_t>(codes.size()) ? codes[static_cast<std::size_t>(slot)] : eou_oracle::silence;
        // Neither a blank nor the cap of 10 resets the last token, so the next slot continues from
        // the last emitted one.
        for (int emitted = 0; emitted < 10; ++emitted) {
            const int token = table[static_cast<std::size_t>(code) * tableStride + static_cast<std::size_t>(last)];
            if (token == blankToken) break;
            last = token;
            const std::string piece = eou_oracle::piece(token);
            // Tokens of one slot share its start time. With firstFrame 7, slot 2 starts at 9 *
            // 0.08 = 0.72 s and ends at 0.80 s.
            const double start = static_cast<double>(firstFrame + slot) * frameSeconds;
            expectation.ids.push_back(token);
            expectation.timings.push_back({piece, token, start, start + frameSeconds, 1.0f});
            // The token without a piece keeps its id and timing but adds nothing to the
            // transcript.
            if (token != eou_oracle::missingToken) pieces.push_back(piece);
        }
    }
    expectation.transcript = TranscriptText::render(pieces);
    expectation.lastToken = last;
    return expectation;
}

std::string metadataJson(const Geometry& g) {
    nlohmann::ordered_json json{{"sample_rate", 16000},
                                {"mel_features", g.melFeatures},
                                {"chunk_mel_frames", g.chunkMelFrames},
                                {"chunk_ms", g.chunkMs},
                                {"pre_encode_cache", g.preEncodeCache},
                                {"total_mel_frames", g.totalMelFrames},
                                {"vocab_size", 1024},
                                {"blank_idx", blankToken},
                                {"encoder_dim", g.encoderDim},
                                {"decoder_hidden", g.decoderHidden},
                                {"decoder_layers", g.decoderLayers},
                                {"cache_channel_shape", g.cacheChannelShape},
                                {"cache_time_shape", g.cacheTimeShape}};
    return json.dump(2);
}

void writeModelSet(const fs::path& folder, const Geometry& geometry, const SetOptions& options) {
    // Also creates the parent folder, which has to exist before writeText(), since an output
    // stream creates no directories.
    fs::create_directories(folder / "encoder");
    writeEncoder(folder / ModelNames::NemotronStreaming::encoderInt8File, geometry, options.zeroEncoder);
    writeTokenEchoDecoder(folder / ModelNames::NemotronStreaming::decoderFile, geometry.decoderLayers, geometry.decoderHidden);
    writeJoint(folder / ModelNames::NemotronStreaming::jointFile, geometry);
    if (options.fused) writeFused(folder / ModelNames::NemotronStreaming::decoderJointFile, geometry);
    writeText(folder / ModelNames::NemotronStreaming::tokenizer, eou_oracle::vocabularyJson());
    if (options.metadata) writeText(folder / ModelNames::NemotronStreaming::metadata, metadataJson(geometry));
}

} // namespace kelvane::nemotron_oracle
