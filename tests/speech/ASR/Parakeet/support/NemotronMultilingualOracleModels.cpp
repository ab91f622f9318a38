/*
 * Builds multilingual streaming oracle models in several layouts and predicts their transcripts,
 * timings and decoder state. Each code names a short token script, and nextToken is the one rule
 * behind it all: jointTable spreads it into the constant the joints look up, and expect calls it
 * directly. The encoder recovers codes from the loudest mel band of each slot, using the inverse
 * of the mapping render applies. Separate, fused and batched joints all read the code from element
 * 0 of a frame, so they should agree on every token.
 */
#include "tests/speech/ASR/Parakeet/support/NemotronMultilingualOracleModels.h"

#include "tests/speech/ASR/Parakeet/support/EouOracleModels.h"
#include "tests/speech/ASR/Parakeet/support/OracleModelParts.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace kelvane::multilingual_oracle {

namespace fs = std::filesystem;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::ml::MLState;
using tolvek::modelgen::ModelBuilder;
using tolvek::modelgen::ShapeFlex;
using tolvek::modelgen::Var;
using namespace oracle_parts;

namespace {

// Indexed by code, so the order matters. nextToken finds its place by searching for the last
// token, so a script must not hold the same token twice.
const std::vector<std::vector<int>> scripts{
    {},                                              // 0: silence
    {tagEn, 20, 21},                                 // 1
    {30},                                            // 2
    {31, 33, 35},                                    // 3
    {},                                              // 4: never blank
    {tagDe, 36},                                     // 5
    {tagWithoutPiece, 37},                           // 6
    {tagFr, 38, 39, 41, 42, 43, 44, 45, 46, 47, 48}, // 7: eleven in a row
};

// Shape of the h and c states in the fused models.
const std::vector<std::int64_t> stateShape{decoderLayers, 1, decoderHidden};

Var codeOfStep(ModelBuilder& b, const Var& step) { return firstAsInt(b, step); }

Var lastOfToken(ModelBuilder& b, const Var& token) {
    return b.op("reshape", {{"x", token}, {"shape", b.ints({1, 1, 1})}}, i32({1, 1, 1}));
}

// A fused model: the prediction network's inputs and one frame input.
void writeFused(const fs::path& bundle, const char* frameInput, const std::vector<std::int64_t>& frameShape, bool argmax, bool half) {
    ModelBuilder b;
    const DecoderInputs in = decoderInputs(b, stateShape);
    const Var frame = b.input(frameInput, MLMultiArrayDataType::float32, frameShape);
    // Element 0 is the code in both frame layouts, the encoder's channels and the projection's
    // features, so one graph serves either input.
    const Var token = tableEntry(b, jointTable(), logitCount, codeOfStep(b, frame), lastOfToken(b, in.token));
    // Adding zero changes nothing; it yields an output with the required name. `half` matters only
    // to the logits branch.
    if (argmax) b.output(b.op("add", {{"x", token}, {"y", b.integer(0)}}, i32({1}), "token_id"));
    else distanceLogits(b, token, 1, logitCount, half);
    recurrentOutputs(b, stateShape, fedToken(b, in), in.h, in.c);
    b.write(bundle);
}

void writeJoint(const fs::path& bundle, bool half) {
    ModelBuilder b;
    const Var encoder = b.input("encoder", MLMultiArrayDataType::float32, {1, encoderDim, 1});
    const Var decoder = b.input("decoder", MLMultiArrayDataType::float32, {1, decoderHidden, 1});
    distanceLogits(b, tableEntry(b, jointTable(), logitCount, codeOfStep(b, encoder), firstAsInt(b, decoder)), 1, logitCount, half);
    b.write(bundle);
}

void writeBatchedJoint(const fs::path& bundle, std::int64_t window, bool half) {
    ModelBuilder b;
    ShapeFlex flex;
    // A negative window makes the frame axis flexible, from 1 upwards, with 8 as the default
    // shape; otherwise the window is fixed.
    if (window < 0) flex.ranges = {{1, 1}, {1, -1}, {640, 640}};
    const Var projected = b.input("encoder_proj", MLMultiArrayDataType::float32, {1, window < 0 ? 8 : window, 640}, flex);
    const Var decoder = b.input("decoder", MLMultiArrayDataType::float32, {1, decoderHidden, 1});
    // Takes feature 0 of every frame; the size -1 keeps the whole frame axis, whatever its length
    // at run time.
    const Var codes =
        b.op("slice_by_size", {{"x", projected}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, -1, 1})}}, f32({1, window, 1}));
    const Var code = b.op("cast", {{"x", codes}, {"dtype", b.string("int32")}}, i32({1, window, 1}));
    // All rows are answered for the same last token. Once a row gives a non-blank token, the rows
    // after it are out of date, because their answers may depend on that token.
    distanceLogits(b, tableEntry(b, jointTable(), logitCount, code, firstAsInt(b, decoder), window), window, logitCount, half);
    b.write(bundle);
}

// Even ids start a word and odd ids continue one: 30 is "▁w30", 31 is "s31". Id 22 is made of word
// marks only, a piece without letters.
std::string piece(int id) {
    switch (id) {
    case tagDe: return "<de>";
    case tagEn: return "<en>";
    case tagFr: return "<fr>";
    case 20: return "\u2581Hallo";
    case 21: return "\u2581Welt";
    case 22: return "\u2581\u2581";
    default: return id % 2 == 0 ? "\u2581w" + std::to_string(id) : "s" + std::to_string(id);
    }
}

// "encoded" [1, encoderDim, 7] with frame s's code in channel 0 (the code whose band peaks in
// the middle of the slot), "encoder_proj" [1, 7, 640] with it in feature 0, caches + 1.
void writeEncoder(const fs::path& bundle, const NemotronMultilingualStreamingConfig& g, bool withProjection, bool package) {
    // A slot is 8 mel frames, so a chunk of 56 frames has 7.
    const std::int64_t slots = g.chunkMelFrames / 8;
    const std::int64_t bands = g.melFeatures;
    ModelBuilder b;
    const Var mel = b.input("mel", MLMultiArrayDataType::float32, {1, bands, g.totalMelFrames});
    b.input("mel_length", MLMultiArrayDataType::int32, {1});
    const Var channel = b.input("cache_channel", MLMultiArrayDataType::float32, g.cacheChannelShape);
    const Var time = b.input("cache_time", MLMultiArrayDataType::float32, g.cacheTimeShape);
    const Var length = b.input("cache_len", MLMultiArrayDataType::int32, {1});
    b.input("prompt_id", MLMultiArrayDataType::int32, {1});
    std::vector<std::int32_t> middles;
    // The cached frames come first in the mel input and are skipped; the middle of slot s is 4
    // frames into its 8.
    for (std::int64_t slot = 0; slot < slots; ++slot) middles.push_back(static_cast<std::int32_t>(g.preEncodeCache + slot * 8 + 4));
    const Var middle = b.op("gather", {{"x", mel}, {"indices", b.ints(middles)}, {"axis", b.integer(2)}}, f32({1, bands, slots}));
    const Var band = b.op("reduce_argmax", {{"x", middle}, {"axis", b.integer(1)}, {"keep_dims", b.boolean(false)}}, i32({1, slots}));
    // The inverse of bandOf: entry 51 holds code 1, entry 54 code 2. Every other band maps to 0,
    // so a peak that misses its band reads as silence and not as a wrong code. `bands` must exceed
    // the band of the highest code.
    std::vector<std::int32_t> codeOfBand(static_cast<std::size_t>(bands), 0);
    for (int code = 1; code < codeCount; ++code) codeOfBand[static_cast<std::size_t>(bandOf(code))] = code;
    const Var code = b.op("gather", {{"x", b.ints(codeOfBand)}, {"indices", band}, {"axis", b.integer(0)}}, i32({1, slots}));
    const Var codeF = b.op("cast", {{"x", code}, {"dtype", b.string("fp32")}}, f32({1, slots}));
    const Var row = b.op("reshape", {{"x", codeF}, {"shape", b.ints({1, 1, static_cast<std::int32_t>(slots)})}}, f32({1, 1, slots}));
    // Here the pad list names all three axes, as before/after pairs; only the channel axis grows,
    // from 1 to encoderDim.
    b.output(b.op("pad", {{"x", row}, {"pad", b.ints({0, 0, 0, static_cast<std::int32_t>(g.encoderDim - 1), 0, 0})}},
                  f32({1, g.encoderDim, slots}), "encoded"));
    if (withProjection) {
        // The same codes turned to frames x features, so both outputs always agree on a slot.
        const Var column =
            b.op("reshape", {{"x", codeF}, {"shape", b.ints({1, static_cast<std::int32_t>(slots), 1})}}, f32({1, slots, 1}));
        b.output(b.op("pad", {{"x", column}, {"pad", b.ints({0, 0, 0, 0, 0, 639})}}, f32({1, slots, 640}), "encoder_proj"));
    }
    // Caches that start at zero and are carried along correctly hold n everywhere after n chunks,
    // so a lost or reset cache shows in the values.
    b.output(b.op("add", {{"x", channel}, {"y", b.scalar(1.0f)}}, f32(g.cacheChannelShape), "cache_channel_out"));
    b.output(b.op("add", {{"x", time}, {"y", b.scalar(1.0f)}}, f32(g.cacheTimeShape), "cache_time_out"));
    b.output(b.op("add", {{"x", length}, {"y", b.integer(1)}}, i32({1}), "cache_len_out"));
    if (package) b.writePackage(bundle);
    else b.write(bundle);
}

} // namespace

// Copies raw bytes, so both arrays must be contiguous float32 and `to` at least as large as
// `from`. `to` is const, yet the memory it points to is written.
static void copyValues(const MLMultiArray& from, const MLMultiArray& to) {
    std::memcpy(to.dataPointer(), from.dataPointer(), static_cast<std::size_t>(from.count()) * sizeof(float));
}

// Wraps an encoder so that its two large caches become model state. The wrapper shares ownership
// of the inner model, which therefore lives as long as the scripted one.
std::shared_ptr<const MLModel> statefulEncoder(std::shared_ptr<const MLModel> inner) {
    auto description = inner->modelDescription();
    for (const char* name : {"cache_channel", "cache_time"}) {
        // Copied before the erase, which removes the only source of the description. The name must
        // leave inputOrder too, or the order would list an input that no longer exists.
        description.stateDescriptionsByName[name] = description.inputDescriptionsByName.at(name);
        description.inputDescriptionsByName.erase(name);
        std::erase(description.inputOrder, std::string(name));
    }
    return MLModel::scripted(
        description, [inner](const MLFeatureProvider& input, MLState* state) -> std::shared_ptr<MLFeatureProvider> {
            std::map<std::string, MLFeatureValue> inputs;
            for (const auto& name : input.featureNames()) inputs.emplace(name, *input.featureValue(name));
            // The inner model still wants the caches as ordinary inputs, so they are supplied from
            // the state; a prediction needs one.
            inputs.emplace("cache_channel", MLFeatureValue(state->multiArray("cache_channel")));
            inputs.emplace("cache_time", MLFeatureValue(state->multiArray("cache_time")));
            const auto output = inner->prediction(MLDictionaryFeatureProvider(inputs));
            // Written back only after the prediction, so the next call on the same state continues
            // from here.
            copyValues(*output->featureValue("cache_channel_out")->multiArrayValue(), state->multiArray("cache_channel"));
            copyValues(*output->featureValue("cache_time_out")->multiArrayValue(), state->multiArray("cache_time"));
            std::map<std::string, MLFeatureValue> values;
            // The cache outputs stay inside the state. "encoder_proj" is skipped when the inner
            // encoder was written without it.
            for (const char* name : {"encoded", "encoder_proj", "cache_len_out"})
                if (auto value = output->featureValue(name)) values.emplace(name, *value);
            return std::make_shared<MLDictionaryFeatureProvider>(values);
        });
}

// Codes 1, 2 and 7 use bands 51, 54 and 69. The gaps of three keep neighbouring codes apart even
// if a tone spreads into the next band.
int bandOf(int code) { return code == 0 ? 0 : 48 + 3 * code; }

// The other oracle's renderer takes mel bands as its codes, so only the mapping differs.
std::vector<float> render(const std::vector<int>& codes) {
    std::vector<int> bands;
    for (int code : codes) bands.push_back(bandOf(code));
    return eou_oracle::render(bands);
}

// 56 mel frames are 7 slots of 80 ms, hence 560 ms. The tiny cache shapes keep the bundles and
// predictions small.
NemotronMultilingualStreamingConfig variantGeometry() {
    NemotronMultilingualStreamingConfig config = geometry();
    config.chunkMelFrames = 56;
    config.chunkMs = 560;
    config.totalMelFrames = 65;
    config.cacheChannelShape = {1, 2, 3, 4};
    config.cacheTimeShape = {1, 2, 4, 2};
    return config;
}

// Writes the geometry under its metadata keys; the tag ids are copied into a vector to become a
// plain JSON array.
std::string metadataJson(const NemotronMultilingualStreamingConfig& g) {
    nlohmann::ordered_json json{{"chunk_mel_frames", g.chunkMelFrames},
                                {"chunk_ms", g.chunkMs},
                                {"mel_features", g.melFeatures},
                                {"pre_encode_cache", g.preEncodeCache},
                                {"total_mel_frames", g.totalMelFrames},
                                {"vocab_size", g.vocabSize},
                                {"blank_idx", g.blankIdx},
                                {"encoder_dim", g.encoderDim},
                                {"decoder_hidden", g.decoderHidden},
                                {"decoder_layers", g.decoderLayers},
                                {"cache_channel_shape", g.cacheChannelShape},
                                {"cache_time_shape", g.cacheTimeShape},
                                {"num_prompts", g.numPrompts},
                                {"default_prompt_id", g.defaultPromptId},
                                {"prompt_dictionary", g.promptDictionary},
                                {"lang_tag_token_ids", std::vector<std::int64_t>(g.langTagTokenIds.begin(), g.langTagTokenIds.end())}};
    return json.dump();
}

void writeVariant(const fs::path& folder, const VariantOptions& options) {
    fs::create_directories(folder);
    auto g = variantGeometry();
    // Changed before anything is written, because metadata.json and the encoder must describe the
    // same shapes. The channel cache then has 24 x 56 x 1024 = 1376256 values.
    if (options.realCaches) {
        g.cacheChannelShape = {1, 24, 56, 1024};
        g.cacheTimeShape = {1, 24, 1024, 8};
    }
    writeText(folder / "metadata.json", metadataJson(g));
    if (options.encoder)
        writeEncoder(folder / (options.packagedEncoder ? "encoder.mlpackage" : "encoder.mlmodelc"), g, options.projection,
                     options.packagedEncoder);
    if (options.pair) {
        writeTokenEchoDecoder(folder / "decoder.mlmodelc", decoderLayers, decoderHidden);
        writeJoint(folder / "joint.mlmodelc", false);
    }
    if (options.fused) writeFused(folder / "decoder_joint.mlmodelc", "encoder", {1, encoderDim, 1}, false, false);
    if (options.argmax) writeFused(folder / "decoder_joint_argmax.mlmodelc", "encoder", {1, encoderDim, 1}, true, false);
    if (options.noEncProj) writeFused(folder / "decoder_joint_noencproj.mlmodelc", "encoder_proj", {1, 1, 640}, false, false);
    if (options.batched) writeBatchedJoint(folder / "joint_noencproj_batched.mlmodelc", options.batchWindow, false);
    std::string vocabulary = vocabularyJson();
    // Gives two ids the text "<blank>", so a search by text alone finds no single blank id.
    if (options.duplicateBlank) {
        auto json = nlohmann::ordered_json::parse(vocabulary);
        json["62"] = "<blank>";
        json["63"] = "<blank>";
        vocabulary = json.dump();
    }
    writeText(folder / "tokenizer.json", vocabulary);
}

// Code 1 answers tagEn, then 20 after tagEn, 21 after 20, and blank after 21. A last token from
// outside the script starts it from the front; a finished script stays blank when its code
// repeats.
int nextToken(int code, int last) {
    // Tested before the scripts, as its empty entry would mean blank. The answers stay within 40
    // to 51 and keep changing: 41 leads to 45, 45 to 49, and 49 back to 41.
    if (code == 4) return 40 + last % 12;
    if (code < 0 || code >= codeCount) throw std::invalid_argument("no oracle code " + std::to_string(code));
    const std::vector<int>& script = scripts[static_cast<std::size_t>(code)];
    if (script.empty()) return blankToken;
    const auto found = std::find(script.begin(), script.end(), last);
    if (found == script.end()) return script.front();
    return found + 1 == script.end() ? blankToken : *(found + 1);
}

// Row-major by code, so the answer is at code * logitCount + last.
std::vector<std::int32_t> jointTable() {
    std::vector<std::int32_t> table;
    for (int code = 0; code < codeCount; ++code)
        for (int last = 0; last < logitCount; ++last) table.push_back(nextToken(code, last));
    return table;
}

// Sets only what the oracle decides; the remaining fields keep the config's defaults.
// tagWithoutPiece counts as a language tag although vocabularyJson leaves it out.
NemotronMultilingualStreamingConfig geometry() {
    NemotronMultilingualStreamingConfig config;
    config.vocabSize = vocabSize;
    config.blankIdx = blankToken;
    config.encoderDim = encoderDim;
    config.decoderHidden = decoderHidden;
    config.decoderLayers = decoderLayers;
    config.langTagTokenIds = {tagDe, tagEn, tagWithoutPiece, tagFr};
    config.promptDictionary = {{"auto", 101}, {"en", 3}, {"en-US", 4}, {"de", 9}};
    return config;
}

std::string vocabularyJson() {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (int id = 0; id < vocabSize; ++id)
        if (id != tagWithoutPiece) json[std::to_string(id)] = piece(id);
    return json.dump();
}

// Follows one run of frames from a given last token, so a stream can be checked in parts by
// passing on lastToken and the next firstFrame. The step, h and c values start afresh on every
// call.
Expectation expect(const std::vector<int>& codes, std::int64_t firstFrame, int lastToken) {
    const auto config = geometry();
    Expectation expectation;
    int last = lastToken;
    for (std::size_t frame = 0; frame < codes.size(); ++frame) {
        // Ten tokens per frame at most. Code 7 has eleven, so its first frame stops after 47, and
        // a second frame of code 7 gives 48 and then blank.
        for (int emitted = 0; emitted < 10; ++emitted) {
            const int token = nextToken(codes[frame], last);
            // Counts the blank answer too: code 2 after silence takes two steps, one for token 30
            // and one for the blank.
            expectation.steps += 1;
            if (token == blankToken) break;
            // h is the token that was fed to get this answer, so it trails lastToken by one; c
            // grows once per emitted token, not per step.
            expectation.h = static_cast<float>(last);
            expectation.c += 1;
            last = token;
            expectation.ids.push_back(token);
            if (config.langTagTokenIds.count(token)) {
                // The first tag with a piece decides the language, "<de>" giving "de"; later tags
                // don't change it. Tags enter ids and the state but get no timing.
                if (!expectation.language && token != tagWithoutPiece) expectation.language = piece(token).substr(1, 2);
                continue;
            }
            // Frames are 80 ms: firstFrame 10 and frame 2 give a start of 0.96 s and an end of
            // 1.04 s.
            const double start = static_cast<double>(firstFrame + static_cast<std::int64_t>(frame)) * 0.08;
            expectation.timings.push_back({piece(token), token, start, start + 0.08, 1.0f});
        }
    }
    expectation.lastToken = last;
    return expectation;
}

std::string deploymentName(Deployment deployment) {
    switch (deployment) {
    case Deployment::noEncProj: return "B3+B1";
    case Deployment::argmax: return "B2";
    case Deployment::fused: return "B1";
    case Deployment::pair: return "pair";
    }
    return "?";
}

// Writes all decoder and joint layouts side by side, but no encoder and no metadata. The argmax
// model ignores halfLogits because it returns an integer id.
void writeModelSet(const fs::path& folder, const SetOptions& options) {
    fs::create_directories(folder);
    writeTokenEchoDecoder(folder / "decoder.mlmodelc", decoderLayers, decoderHidden);
    writeJoint(folder / "joint.mlmodelc", options.halfLogits);
    writeFused(folder / "decoder_joint.mlmodelc", "encoder", {1, encoderDim, 1}, false, options.halfLogits);
    writeFused(folder / "decoder_joint_argmax.mlmodelc", "encoder", {1, encoderDim, 1}, true, false);
    writeFused(folder / "decoder_joint_noencproj.mlmodelc", "encoder_proj", {1, 1, 640}, false, options.halfLogits);
    writeBatchedJoint(folder / "joint_noencproj_batched.mlmodelc", options.batchWindow, options.halfLogits);
    writeText(folder / "tokenizer.json", vocabularyJson());
}

} // namespace kelvane::multilingual_oracle
