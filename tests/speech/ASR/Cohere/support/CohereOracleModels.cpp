/*
 * Writes tiny encoder and decoder models and a vocabulary with predictable answers for the Cohere
 * pipeline tests. The encoder gives a constant, and the decoder turns the count of open encoder
 * positions into a first token, then follows a fixed table from token to token. The caches pass
 * through untouched, so a decoding step depends on its input token and the cross-attention mask
 * alone. writeModelFolder puts the three parts in one folder under the names the loader is given.
 */
#include "tests/speech/ASR/Cohere/support/CohereOracleModels.h"

#include "speech/ASR/Cohere/CohereAsrConfig.h"
#include "tests/speech/ASR/Parakeet/support/OracleModelParts.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

namespace kelvane::cohere_oracle {

namespace fs = std::filesystem;
using oracle_parts::f32;
using oracle_parts::i32;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::modelgen::ModelBuilder;
using tolvek::modelgen::OutType;
using tolvek::modelgen::ScalarType;
using tolvek::modelgen::ShapeFlex;
using tolvek::modelgen::Var;

namespace {

constexpr std::int64_t seqLen = CohereAsrConfig::maxSeqLen;
// Batch, heads, positions, head size; cache inputs and outputs share this shape.
const std::vector<std::int64_t> cacheShape{1, CohereAsrConfig::numDecoderHeads, seqLen, CohereAsrConfig::headDim};

OutType typed(MLMultiArrayDataType type, std::vector<std::int64_t> shape) {
    return OutType{tolvek::modelgen::milType(type), std::move(shape)};
}

// `x` of type `type` as float32.
Var asFloat(ModelBuilder& b, const Var& x, MLMultiArrayDataType type, const std::vector<std::int64_t>& shape) {
    // No cast is added when the type already fits. Otherwise the conversion lets a half-precision
    // mask be compared with a float32 scalar.
    if (type == MLMultiArrayDataType::float32) return x;
    return b.op("cast", {{"x", x}, {"dtype", b.string("fp32")}}, f32(shape));
}

} // namespace

void writeEncoder(const fs::path& bundle, const EncoderOptions& options) {
    ModelBuilder b;
    const Var features = b.input("input_features", MLMultiArrayDataType::float32, {1, CohereAsrConfig::numMelBins, 3500});
    // Declared so that callers can supply it, though nothing in the graph reads it.
    b.input("feature_length", MLMultiArrayDataType::int32, {1});
    // The sum over the features times 0 is 0 for finite input. Adding it ties the output to the
    // input without changing its value of 0.25.
    const Var zero = b.op(
        "mul",
        {{"x", b.op("reduce_sum", {{"x", features}, {"axes", b.ints({0, 1, 2})}, {"keep_dims", b.boolean(true)}}, f32({1, 1, 1}))},
         {"y", b.scalar(0.0f)}},
        f32({1, 1, 1}));
    const std::vector<std::int64_t> shape{1, options.frames, options.hidden};
    b.output(b.op("add", {{"x", b.filled(shape, 0.25f)}, {"y", zero}}, f32(shape), "hidden_states"));
    b.write(bundle);
}

// The next token is `first` when the input is the prompt's last token, and the table's entry for
// the input otherwise. The result leaves as one-hot logits.
void writeDecoder(const fs::path& bundle, const DecoderOptions& options) {
    const MLMultiArrayDataType c = options.cacheType;
    ModelBuilder b;
    const Var inputId = b.input("input_id", MLMultiArrayDataType::int32, {1, 1});
    b.input("position_id", MLMultiArrayDataType::int32, {1, 1});
    b.input("encoder_hidden_states", MLMultiArrayDataType::float32, {1, options.frames, options.hidden});
    const Var cross = b.input("cross_attention_mask", c, {1, 1, 1, options.frames});
    // The static form takes the mask at full length. The other starts at length 1 and lets the
    // last dimension range from 1 to seqLen, so the mask can grow with the decoded text.
    if (options.staticSelfMask) b.input("attention_mask", c, {1, 1, 1, seqLen});
    else b.input("attention_mask", c, {1, 1, 1, 1}, ShapeFlex{{}, {{1, 1}, {1, 1}, {1, 1}, {1, seqLen}}});
    // Filled in the order k, v for each layer; the output loop at the end derives its names from
    // that order.
    std::vector<Var> caches;
    if (options.withCaches) {
        for (int i = 0; i < CohereAsrConfig::numDecoderLayers; ++i) {
            caches.push_back(b.input("k_cache_" + std::to_string(i), c, cacheShape));
            caches.push_back(b.input("v_cache_" + std::to_string(i), c, cacheShape));
        }
    }

    // The first token after the prompt from the number of unmasked encoder positions.
    const std::vector<std::int64_t> crossShape{1, 1, 1, options.frames};
    // The mask is additive: open positions hold values near 0 and blocked ones large negative
    // values, so -1 separates them in either precision.
    const Var open = b.op("greater_equal", {{"x", asFloat(b, cross, c, crossShape)}, {"y", b.scalar(-1.0f)}},
                          OutType{ScalarType::bool_, crossShape});
    const Var valid = b.op("reduce_sum",
                           {{"x", b.op("cast", {{"x", open}, {"dtype", b.string("int32")}}, i32(crossShape))},
                            {"axes", b.ints({0, 1, 2, 3})},
                            {"keep_dims", b.boolean(false)}},
                           i32({}));
    // Each full hundred of open positions moves the first token up by one: 1 gives 100, 126 gives
    // 101 and 438 gives 104.
    const Var first =
        b.op("add", {{"x", b.op("floor_div", {{"x", valid}, {"y", b.integer(100)}}, i32({}))}, {"y", b.integer(100)}}, i32({}));

    // Tokens without an entry in `next` end the text. Keys must lie below vocabSize, as they index
    // the table directly.
    std::vector<std::int32_t> table(vocabSize, CohereAsrConfig::SpecialTokens::eosToken);
    for (const auto& [token, following] : options.next) table[static_cast<std::size_t>(token)] = following;
    // Dropping to shape {1} makes the lookup, the comparison and the select agree on one element.
    const Var id = b.op("reshape", {{"x", inputId}, {"shape", b.ints({1})}}, i32({1}));
    const Var scripted =
        b.op("gather", {{"x", b.constantInts(table, {vocabSize})}, {"indices", id}, {"axis", b.integer(0)}}, i32({1}));
    // The prompt ends with this token, so at that step the mask count decides. Earlier prompt
    // tokens go through the table instead.
    const Var promptEnd =
        b.op("equal", {{"x", id}, {"y", b.integer(CohereAsrConfig::SpecialTokens::nodiarize)}}, OutType{ScalarType::bool_, {1}});
    const Var nextToken = b.op(
        "select", {{"cond", promptEnd}, {"a", b.op("reshape", {{"x", first}, {"shape", b.ints({1})}}, i32({1}))}, {"b", scripted}},
        i32({1}));
    // The chosen token scores 1 and the rest 0, so greedy selection has no ties.
    const Var oneHot =
        b.op("one_hot", {{"indices", nextToken}, {"one_hot_vector_size", b.integer(vocabSize)}, {"axis", b.integer(-1)}},
             f32({1, vocabSize}));
    if (options.halfLogits)
        b.output(b.op("cast", {{"x", oneHot}, {"dtype", b.string("fp16")}}, OutType{ScalarType::fp16, {1, vocabSize}}, "logits"));
    else b.output(b.op("identity", {{"x", oneHot}}, f32({1, vocabSize}), "logits"));

    // Even entries are keys and odd ones values, so k = 3 becomes v_cache_1_out. Without caches
    // the loop adds no outputs.
    for (std::size_t k = 0; k < caches.size(); ++k) {
        const std::string name = (k % 2 == 0 ? "k_cache_" : "v_cache_") + std::to_string(k / 2) + "_out";
        b.output(b.op("identity", {{"x", caches[k]}}, typed(c, cacheShape), name));
    }
    b.write(bundle);
}

// Maps decimal ids, written as strings, to pieces. The ids have gaps, so this is a sparse map and
// not a full list.
std::string vocabularyJson() {
    nlohmann::json vocab = nlohmann::json::object();
    const char* specials[] = {"<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>", "<|startoftranscript|>"};
    for (int id = 0; id < 5; ++id) vocab[std::to_string(id)] = specials[id];
    for (const int id : {5, 7, 9, 11, 13, 16, 62, 69}) vocab[std::to_string(id)] = "<|c" + std::to_string(id) + "|>";
    vocab["13764"] = "\u2581";
    // The leading mark stands for a space, so 104 followed by 110 reads "w104 w110".
    for (int id = 100; id < 200; ++id) vocab[std::to_string(id)] = "\u2581w" + std::to_string(id);
    // These three pieces are the bytes of one UTF-8 character, so they have to be joined before
    // decoding. The piece after them has the same form but no valid hex digits, and the last one
    // has no word mark.
    vocab["200"] = "<0xE2>";
    vocab["201"] = "<0x82>";
    vocab["202"] = "<0xAC>";
    vocab["203"] = "<0xZZ>";
    vocab["204"] = "ok";
    return vocab.dump();
}

// The decoder's file name follows its mask form, with the _v2 name for the static mask, so the
// variant asked for at loading has to match the option used here.
void writeModelFolder(const fs::path& folder, const EncoderOptions& encoder, const DecoderOptions& decoder) {
    fs::create_directories(folder);
    writeEncoder(folder / "cohere_encoder.mlmodelc", encoder);
    writeDecoder(folder /
                     (decoder.staticSelfMask ? "cohere_decoder_cache_external_v2.mlmodelc" : "cohere_decoder_cache_external.mlmodelc"),
                 decoder);
    oracle_parts::writeText(folder / "vocab.json", vocabularyJson());
}

} // namespace kelvane::cohere_oracle
