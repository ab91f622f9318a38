/*
 * Writes a synthetic model repository to disk: three generated model bundles, a tokenizer and the
 * speaker references. Prefill and decode build their scores with the same graph, whose best id
 * rises by one with each position, so greedy decoding gives consecutive, predictable ids. The
 * prefill adds the constant 27 itself, while the decode model reads it from the last layer's value
 * cache, so the two agree only if the caches were copied into the state. The codec then turns each
 * code into samples that reveal its number, which makes the whole path checkable from the audio.
 */
#include "NeuTtsFixtures.h"

#include "speech/TTS/NeuTts/NeuTtsConstants.h"
#include "speech/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace kelvane::testing::neutts {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using nlohmann::json;
using tolvek::ml::MLMultiArrayDataType;

namespace {

OutType flag(std::vector<std::int64_t> shape) { return OutType{ScalarType::bool_, std::move(shape)}; }

constexpr std::int64_t kLayerValues = NeuTtsConstants::layerCacheValues;
// One layer's cache is a flat row in the prefill's outputs but has these four axes in the decode
// state; both must hold kLayerValues values for the copy to fit.
const std::vector<std::int64_t> kStateShape{1, NeuTtsConstants::kvHeads, NeuTtsConstants::maxContext, NeuTtsConstants::headDim};

// Scores over the whole vocabulary for a token at `position` ([1] float): -|id - target|,
// with the end token at (position - endAt + 0.5) x 1000.
Var scores(ModelBuilder& b, const Var& position, const Var& offset, const LanguageModelOptions& options) {
    const auto v = options.vocabulary;
    // Ids and targets are whole numbers far below 2^24, so float32 holds them exactly and the
    // equality test below is reliable.
    const Var ids = b.ramp({v}, 0.0f, 1.0f);
    // With position 10 and offset 1051 the target is id 1061: it scores 0, ids 1060 and 1062 score
    // -1, and so on downwards.
    const Var target = b.op("add", {{"x", position}, {"y", offset}}, f32({1}));
    const Var distance = b.op("abs", {{"x", b.op("sub", {{"x", ids}, {"y", target}}, f32({v}))}}, f32({v}));
    const Var falling = b.op("mul", {{"x", distance}, {"y", b.scalar(-1.0f)}}, f32({v}));
    // The half keeps the end token from tying with the target's 0: at position endAt - 1 it scores
    // -500 and loses, at endAt it scores +500 and wins.
    const Var endScore =
        b.op("mul",
             {{"x", b.op("sub", {{"x", position}, {"y", b.scalar(static_cast<float>(options.endAt) - 0.5f)}}, f32({1}))},
              {"y", b.scalar(1000.0f)}},
             f32({1}));
    const Var isEnd = b.op("equal", {{"x", ids}, {"y", b.scalar(static_cast<float>(speechGenerationEnd))}}, flag({v}));
    // Multiplying by a row of ones spreads the single end score over the vocabulary, so that both
    // branches of the select have the same shape.
    const Var endRow = b.op("mul", {{"x", b.filled({v}, 1.0f)}, {"y", endScore}}, f32({v}));
    return b.op("select", {{"cond", isEnd}, {"a", endRow}, {"b", falling}}, f32({v}));
}

Var asFloat(ModelBuilder& b, const Var& value, std::vector<std::int64_t> shape) {
    return b.op("cast", {{"x", value}, {"dtype", b.string("fp32")}}, f32(std::move(shape)));
}

} // namespace

const std::vector<Merge>& merges() {
    static const std::vector<Merge> list{
        {"h", "e"}, {"l", "l"},        {"he", "ll"}, {"hell", "o"},       {"\u0120", "w"},
        {"o", "r"}, {"\u0120w", "or"}, {"l", "d"},   {"\u0120wor", "ld"},
    };
    return list;
}

std::string tokenizerJson(const TokenizerOptions& options) {
    json vocab = json::object();
    const auto& chars = NeuTtsBpeTokenizer::byteChars();
    // A byte's id is its own value; the byte goes in as a printable character because a JSON key
    // must be valid text.
    for (int b = 0; b < 256; ++b) vocab[chars[b]] = b;
    json mergeList = json::array();
    std::int64_t next = 256;
    for (std::size_t i = 0; i < merges().size(); ++i) {
        const auto& m = merges()[i];
        if (i % 2 == 0) {
            mergeList.push_back(m.left + " " + m.right);
        } else {
            mergeList.push_back(json::array({m.left, m.right}));
        }
        // This entry takes rank 3 and pushes "hell" + "o" to rank 4, but adds no vocabulary entry,
        // so "hello" still gets id 259.
        if (i == 2) mergeList.push_back(json::array({"x", "y", "z"}));
        vocab[m.left + m.right] = next++;
    }
    json added = json::array();
    auto add = [&](const std::string& content, std::int64_t id) {
        added.push_back({{"id", id}, {"content", content}, {"special", true}});
    };
    add("<|TEXT_PROMPT_START|>", textPromptStart);
    add("<|TEXT_PROMPT_END|>", textPromptEnd);
    add("<|SPEECH_GENERATION_START|>", speechGenerationStart);
    if (options.endToken) add("<|SPEECH_GENERATION_END|>", speechGenerationEnd);
    if (options.emotionTags) {
        const std::vector<std::string> tags{"ANGRY", "DISGUSTED", "FEARFUL", "HAPPY", "SAD", "SURPRISED"};
        // The order of the tags fixes their ids, 1004 to 1009, which stay below speechBase. The
        // neutral emotion has no tag here.
        for (std::size_t i = 0; i < tags.size(); ++i) add("<|" + tags[i] + "|>", firstEmotionTag + static_cast<std::int64_t>(i));
    }
    if (options.speechTokens)
        for (std::int64_t c = 0; c < 65536; ++c) add("<|speech_" + std::to_string(c) + "|>", speechBase + c);
    json root = {
        {"version", "1.0"},
        {"added_tokens", added},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers",
           json::array(
               {{{"type", "Split"}, {"pattern", {{"Regex", NeuTtsBpeTokenizer::defaultSplitPattern()}}}, {"behavior", "Isolated"}},
                {{"type", "ByteLevel"}, {"add_prefix_space", false}}})}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", mergeList}}},
    };
    return root.dump();
}

// Creates missing parent folders and replaces an existing file; binary mode keeps the line endings
// as given.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writePrefill(const fs::path& bundle, const LanguageModelOptions& options, PrefillVariant variant) {
    ModelBuilder b;
    // No operation reads the prompt ids: the scores follow from input_len alone, so a prompt's
    // content matters only through its length.
    b.input("input_ids", MLMultiArrayDataType::int32, {1, NeuTtsConstants::prefillLength});
    const Var length = b.input("input_len", MLMultiArrayDataType::int32, {1});
    // With the default base of 1024 the offset is 1051, so a prompt of n tokens makes id 1051 + n
    // the best, which is speech code n + 27.
    const float offset = static_cast<float>(options.targetBase) + 27.0f;
    // The first drawn token sits at position input_len.
    const Var logits = scores(b, asFloat(b, length, {1}), b.scalar(offset), options);
    const auto v = options.vocabulary;
    b.output(b.op("reshape", {{"x", logits}, {"shape", b.ints({1, static_cast<std::int32_t>(v)})}}, f32({1, v}), "logits_last"));
    const ScalarType type = variant == PrefillVariant::halfCaches ? ScalarType::fp16 : ScalarType::fp32;
    // Layer l's block runs l, l + 2^-20, ...: its first value is l.
    const float step = 1.0f / static_cast<float>(kLayerValues);
    // One value fewer per layer leaves 28 x 1,048,575 = 29,360,100 keys in all; the value cache
    // keeps its full size, so only "kv_k" is at fault.
    const std::int64_t keyValues = variant == PrefillVariant::shortCaches ? kLayerValues - 1 : kLayerValues;
    const Var keys = b.ramp({NeuTtsConstants::layerCount, keyValues}, 0.0f, step, type);
    // The identity operation exists to give the ramp its output name.
    b.output(b.op("identity", {{"x", keys}}, OutType{type, {NeuTtsConstants::layerCount, keyValues}}, "kv_k"));
    const Var values = b.ramp({NeuTtsConstants::layerCount, kLayerValues}, 0.0f, step, type);
    b.output(b.op("identity", {{"x", values}}, OutType{type, {NeuTtsConstants::layerCount, kLayerValues}}, "kv_v"));
    b.write(bundle);
}

void writeDecode(const fs::path& bundle, const LanguageModelOptions& options, bool firstStateFloat32) {
    ModelBuilder b;
    // The drawn token is declared but not read, so the scores follow the position even when
    // sampling picked an id other than the target.
    b.input("input_ids", MLMultiArrayDataType::int32, {1, 1});
    const Var position = b.input("cur_len", MLMultiArrayDataType::int32, {1});
    // Overwritten on each turn of the loop, so it ends up as the last layer's value cache, the one
    // state the scores depend on.
    Var last;
    for (int layer = 0; layer < NeuTtsConstants::layerCount; ++layer) {
        // Changing the type of the first key cache leaves the scores alone, because no operation
        // reads the key caches.
        const bool single = firstStateFloat32 && layer == 0;
        b.state("kv_k_" + std::to_string(layer), single ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::float16, kStateShape);
        last = b.state("kv_v_" + std::to_string(layer), MLMultiArrayDataType::float16, kStateShape);
    }
    // The state's part: kv_v_27[0] (27 once the prefill's caches are in).
    const Var cache = b.op("read_state", {{"input", last}}, OutType{ScalarType::fp16, kStateShape});
    const Var first = b.op("slice_by_size", {{"x", cache}, {"begin", b.ints({0, 0, 0, 0})}, {"size", b.ints({1, 1, 1, 1})}},
                           OutType{ScalarType::fp16, {1, 1, 1, 1}});
    const Var fromState = b.op("reshape", {{"x", asFloat(b, first, {1, 1, 1, 1})}, {"shape", b.ints({1})}}, f32({1}));
    // 27 from the state plus 1024 gives 1051, the prefill's offset. A state still at zero would
    // put each target 27 ids too low.
    const Var offset = b.op("add", {{"x", fromState}, {"y", b.scalar(static_cast<float>(options.targetBase))}}, f32({1}));
    // The token drawn from these scores sits at position cur_len + 1.
    const Var next = b.op("add", {{"x", asFloat(b, position, {1})}, {"y", b.scalar(1.0f)}}, f32({1}));
    const auto v = options.vocabulary;
    // After a prompt of n tokens the first step runs with cur_len n and targets id n + 1 + 1051,
    // one above the prefill's target.
    const Var logits = scores(b, next, offset, options);
    b.output(b.op("reshape", {{"x", logits}, {"shape", b.ints({1, 1, static_cast<std::int32_t>(v)})}}, f32({1, 1, v}), "logits"));
    b.write(bundle);
}

void writeCodec(const fs::path& bundle) {
    ModelBuilder b;
    // The second axis is flexible from one code up to maxCodecCodes; the -1 in the shapes below
    // stands for that length.
    const Var codes =
        b.input("codes", MLMultiArrayDataType::int32, {1, 1}, ShapeFlex{{}, {{1, 1}, {1, NeuTtsConstants::maxCodecCodes}}});
    // The added last axis lets [1, m, 1] broadcast against the [1, 1, 480] offsets, giving a row
    // of 480 samples per code: code 37 runs from 37.0 to 37.479.
    const Var values = b.op("expand_dims", {{"x", asFloat(b, codes, {1, -1})}, {"axes", b.ints({-1})}}, f32({1, -1, 1}));
    std::vector<float> within(NeuTtsConstants::hopLength);
    for (int k = 0; k < NeuTtsConstants::hopLength; ++k) within[static_cast<std::size_t>(k)] = static_cast<float>(k) / 1000.0f;
    const Var offsets = b.constant(within, {1, 1, NeuTtsConstants::hopLength});
    b.output(b.op("add", {{"x", values}, {"y", offsets}}, f32({1, -1, NeuTtsConstants::hopLength}), "audio"));
    b.write(bundle);
}

std::string referenceJson(std::size_t codeCount, const std::string& text) {
    // Starting from an array rather than a null value means that a count of zero still writes an
    // empty list.
    json codes = json::array();
    for (std::size_t i = 0; i < codeCount; ++i) codes.push_back(i);
    return json{{"codes", codes}, {"text", text}}.dump();
}

void writeRepository(const fs::path& repoDir, const RepositoryOptions& options) {
    fs::create_directories(repoDir);
    // Prefill and decode must get the same language model options; with different bases or end
    // positions the ids would jump after the first token.
    writePrefill(repoDir / "LM-Prefill-T768-M2048-fp16.mlmodelc", options.languageModel, options.prefill);
    writeDecode(repoDir / "LM-Decode-M2048-fp16-stateful.mlmodelc", options.languageModel);
    writeCodec(repoDir / "NeuCodec-Decoder-fp16.mlmodelc");
    writeText(repoDir / "tokenizer.json", tokenizerJson(options.tokenizer));
    // Every speaker gets the same codes and text, so a prompt length measured with one speaker
    // holds for the others.
    for (const auto& speaker : NeuTtsConstants::speakers())
        writeText(repoDir / "samples" / (speaker + ".json"), referenceJson(options.referenceCodes));
}

} // namespace kelvane::testing::neutts
