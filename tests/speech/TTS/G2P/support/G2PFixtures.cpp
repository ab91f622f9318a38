/*
 * Writes small vocabularies and networks with predictable output, so that tests can run the
 * loading and decoding code of the G2P models. Both encoders pass the input ids on as floats in
 * place of hidden states. The decoders pick one id per row from them and give logits with a 1 at
 * the wanted output id; the English one maps through a table first. The decoders also check their
 * inputs and answer with the end id when a check fails, so a caller's mistake shows as a missing
 * or short result.
 */
#include "G2PFixtures.h"

#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <utility>
#include <vector>

namespace kelvane::testing {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

namespace {

OutType flag(std::vector<std::int64_t> shape) { return OutType{ScalarType::bool_, std::move(shape)}; }

// Batch of 1 and a length from 1 upwards, -1 meaning no upper bound: the decoder input grows with
// each step.
const ShapeFlex row{{}, {{1, 1}, {1, -1}}};

// Dimension `axis` of `value` as a [1] float.
Var dimension(ModelBuilder& b, const Var& value, std::size_t rank, int axis) {
    // `rank` has to match `value`, as the shape operation gives one entry per dimension. The cast
    // lets the size take part in float arithmetic.
    const Var shape = b.op("shape", {{"x", value}}, i32({static_cast<std::int64_t>(rank)}));
    const Var size = b.op("slice_by_index", {{"x", shape}, {"begin", b.ints({axis})}, {"end", b.ints({axis + 1})}}, i32({1}));
    return b.op("cast", {{"x", size}, {"dtype", b.string("fp32")}}, f32({1}));
}

// True when element [0, 0] of the int32 [1, n] `ids` equals `expected`.
Var startsWith(ModelBuilder& b, const Var& ids, std::int32_t expected) {
    const Var first = b.op("slice_by_size", {{"x", ids}, {"begin", b.ints({0, 0})}, {"size", b.ints({1, 1})}}, i32({1, 1}));
    return b.op("equal", {{"x", first}, {"y", b.integer(expected)}}, flag({1, 1}));
}

// One-hot rows of `width` for an end id, used when a check fails or the variant says so.
Var oneHot(ModelBuilder& b, std::int64_t width, std::int64_t id) {
    // `id` must lie in [0, width). The result has no row dimension, so one row serves for each row
    // of the logits.
    std::vector<float> values(static_cast<std::size_t>(width), 0.0f);
    values[static_cast<std::size_t>(id)] = 1.0f;
    return b.constant(values, {width});
}

void writeFile(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }

// English vocabulary: grapheme id g maps to phoneme id g + 20.
struct Grapheme {
    const char* key;
    std::int32_t id;
    const char* phoneme;
};
// The key for ö is "o" plus a combining mark, and "xy" has two characters, so that lookups of
// single characters can be tested against both.
const std::vector<Grapheme> graphemes = {
    {"a", 4, "æ"},  {"b", 5, "b"},  {"c", 6, "s"},  {"d", 7, "d"},          {"e", 8, "ɛ"},   {"é", 9, "e"},
    {"k", 10, "k"}, {"o", 11, "ɔ"}, {"t", 12, "t"}, {"o\xCC\x88", 13, "ø"}, {"xy", 14, "ʃ"},
};
constexpr std::int32_t phonemeOffset = 20;
// Grapheme id 15 would collide with this, as 15 + 20 = 35. It is also the largest output id, which
// sets the row width of 36.
constexpr std::int32_t unkPhoneme = 35;
constexpr std::int64_t englishWidth = 36; // logits per row
constexpr std::int64_t englishRows = 15;  // grapheme ids 0...14
constexpr std::int32_t bos = 1, eos = 2, unk = 3;

void writeG2PEncoder(const fs::path& bundle) {
    ModelBuilder b;
    // The upper bound leaves room for bos and eos around the longest word; one id more is refused.
    const Var ids =
        b.input("input_ids", MLMultiArrayDataType::int32, {1, 5}, ShapeFlex{{}, {{1, 1}, {1, g2pEncoderMaxCharacters + 2}}});
    b.output(b.op("cast", {{"x", ids}, {"dtype", b.string("fp32")}}, f32({1, -1}), "encoder_hidden_states"));
    b.write(bundle);
}

void writeG2PDecoder(const fs::path& bundle, G2PDecoderVariant variant) {
    ModelBuilder b;
    const Var decoderIds = b.input("decoder_input_ids", MLMultiArrayDataType::int32, {1, 1}, row);
    const Var hidden = b.input("encoder_hidden_states", MLMultiArrayDataType::float32, {1, 5}, row);
    const Var positions = b.input("position_ids", MLMultiArrayDataType::int32, {1, 1}, row);
    const Var mask = b.input("causal_mask", MLMultiArrayDataType::float32, {1, 1, 1}, ShapeFlex{{}, {{1, 1}, {1, -1}, {1, -1}}});

    // Row i reads the character at position_ids[i] - 1, the last one (the end id) past the end.
    const Var last = b.op("sub", {{"x", dimension(b, hidden, 2, 1)}, {"y", b.scalar(1.0f)}}, f32({1}));
    // position_ids start at 2, so row 0 reads index 1 and skips bos.
    const Var wanted =
        b.op("sub", {{"x", b.op("cast", {{"x", positions}, {"dtype", b.string("fp32")}}, f32({1, -1}))}, {"y", b.scalar(1.0f)}},
             f32({1, -1}));
    // For "bat" the hidden states are 1, 5, 4, 12, 2 and `last` is 4. Positions 2, 3, 4, 5 become
    // indices 1, 2, 3, 4 and pick 5, 4, 12, 2: three letters and the end id. Later rows stay at
    // index 4.
    const Var index =
        b.op("cast", {{"x", b.op("minimum", {{"x", wanted}, {"y", last}}, f32({1, -1}))}, {"dtype", b.string("int32")}}, i32({1, -1}));
    const Var flat = b.op("reshape", {{"x", hidden}, {"shape", b.ints({-1})}}, f32({-1}));
    const Var characters = b.op(
        "cast",
        {{"x", b.op("gather", {{"x", flat}, {"indices", index}, {"axis", b.integer(0)}}, f32({1, -1}))}, {"dtype", b.string("int32")}},
        i32({1, -1}));

    std::vector<float> table(static_cast<std::size_t>(englishRows * englishWidth), 0.0f);
    const auto point = [&](std::int64_t rowIndex, std::int64_t id) {
        table[static_cast<std::size_t>(rowIndex * englishWidth + id)] = 1.0f;
    };
    for (std::int64_t r = 0; r < englishRows; ++r) {
        // Letters move up by 20, "b" from 5 to 25. Ids 0, 1 and 2 lead to the end id; 3, the
        // unknown character, is handled on the next line.
        std::int64_t id = r >= 4 ? r + phonemeOffset : eos;
        if (r == unk) id = unkPhoneme;
        // Rows past the word keep reading the end id, so sending it to 24, the phoneme of "a",
        // means that the end never comes.
        if (r == eos && variant == G2PDecoderVariant::neverEos) id = 4 + phonemeOffset;
        // Comes last so that it overrides whatever the row was given above.
        if (variant == G2PDecoderVariant::immediateEos) id = eos;
        point(r, id);
    }
    const Var copied =
        b.op("gather", {{"x", b.constant(table, {englishRows, englishWidth})}, {"indices", characters}, {"axis", b.integer(0)}},
             f32({1, -1, englishWidth}));

    // The mask must be -10000 exactly where column j > row i: with the mask turned into 0/1
    // and column j weighted by position_ids[j] = j + 2, the entries sum to
    // sum_j j (j + 2) = (n - 1) n (2n - 1) / 6 + n (n - 1).
    const Var above = b.op("real_div", {{"x", mask}, {"y", b.scalar(-10000.0f)}}, f32({1, -1, -1}));
    const Var weights = b.op("cast", {{"x", positions}, {"dtype", b.string("fp32")}}, f32({1, -1}));
    const Var weighted = b.op("mul", {{"x", above}, {"y", weights}}, f32({1, -1, -1}));
    // For n = 3, column 1 adds 3 once and column 2 adds 4 twice, 11 in all; the formula gives 2 ×
    // 3 × 5 / 6 + 6 = 11. For n = 1 both are 0.
    const Var total = b.op("reduce_sum", {{"x", weighted}, {"axes", b.ints({1, 2})}, {"keep_dims", b.boolean(false)}}, f32({1}));
    const Var n = dimension(b, positions, 2, 1);
    const Var nn1 = b.op("mul", {{"x", n}, {"y", b.op("sub", {{"x", n}, {"y", b.scalar(1.0f)}}, f32({1}))}}, f32({1}));
    const Var twoN1 = b.op("sub", {{"x", b.op("mul", {{"x", n}, {"y", b.scalar(2.0f)}}, f32({1}))}, {"y", b.scalar(1.0f)}}, f32({1}));
    const Var squares = b.op("real_div", {{"x", b.op("mul", {{"x", nn1}, {"y", twoN1}}, f32({1}))}, {"y", b.scalar(6.0f)}}, f32({1}));
    const Var expected = b.op("add", {{"x", squares}, {"y", nn1}}, f32({1}));
    // Exact comparison of floats works because the terms are whole numbers, and at 64 steps they
    // are still far below 2^24.
    const Var maskRight = b.op("equal", {{"x", total}, {"y", expected}}, flag({1}));
    // The positions are tested along with the mask, as they are the weights in its sum.
    const Var inputsRight = b.op("logical_and", {{"x", maskRight}, {"y", startsWith(b, decoderIds, bos)}}, flag({1, 1}));

    Var logits =
        b.op("select", {{"cond", inputsRight}, {"a", copied}, {"b", oneHot(b, englishWidth, eos)}}, f32({1, -1, englishWidth}));
    if (variant == G2PDecoderVariant::shortLogits)
        logits = b.op("slice_by_size", {{"x", logits}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 1, englishWidth})}},
                      f32({1, 1, englishWidth}));
    // The identity gives the result its output name, whichever operation produced it.
    b.output(b.op("identity", {{"x", logits}}, f32({1, -1, englishWidth}),
                  variant == G2PDecoderVariant::withoutLogits ? "scores" : "logits"));
    b.write(bundle);
}

constexpr std::int64_t byteWidth = 300; // logits per row: every byte id (3...258) and more
// The blank that closes the language tag, as an input id: 32 + 3 = 35.
constexpr std::int32_t blankId = ' ' + 3;

void writeMultilingualEncoder(const fs::path& bundle) {
    ModelBuilder b;
    const ShapeFlex bytes{{}, {{1, 1}, {1, multilingualG2PEncoderMaxBytes}}};
    const Var ids = b.input("input_ids", MLMultiArrayDataType::int32, {1, 8}, bytes);
    const Var attention = b.input("attention_mask", MLMultiArrayDataType::int32, {1, 8}, bytes);
    // A byte under a 0 in the mask becomes id 0, so a wrong mask loses part of the word.
    const Var masked = b.op("mul", {{"x", ids}, {"y", attention}}, i32({1, -1}));
    b.output(b.op("cast", {{"x", masked}, {"dtype", b.string("fp32")}}, f32({1, -1}), "last_hidden_state"));
    b.write(bundle);
}

void writeMultilingualDecoder(const fs::path& bundle, MultilingualG2PDecoderVariant variant) {
    using V = MultilingualG2PDecoderVariant;
    ModelBuilder b;
    const Var decoderIds = b.input("decoder_input_ids", MLMultiArrayDataType::int32, {1, 1}, row);
    const Var hidden = b.input("encoder_hidden_states", MLMultiArrayDataType::float32, {1, 8}, row);
    const Var attention = b.input("encoder_attention_mask", MLMultiArrayDataType::int32, {1, 8}, row);

    const Var masked =
        b.op("mul", {{"x", hidden}, {"y", b.op("cast", {{"x", attention}, {"dtype", b.string("fp32")}}, f32({1, -1}))}}, f32({1, -1}));
    const Var flat = b.op("reshape", {{"x", masked}, {"shape", b.ints({-1})}}, f32({-1}));
    // These follow the word: 2 and 299 lie outside the byte ids 3...258 and have to be dropped by
    // the reader, and 1 ends the word.
    std::vector<float> tail{2.0f, 299.0f, 1.0f};
    // Rows past the end read the last entry, so this repeats "a" until the step limit.
    if (variant == V::neverEos) tail = {'a' + 3.0f};
    // 0xFF cannot occur in UTF-8. The 1 after it lets decoding finish, so that the conversion to
    // text is what fails.
    if (variant == V::invalidUtf8) tail = {0xFF + 3.0f, 1.0f};
    const Var extended =
        b.op("concat",
             {{"values", std::vector<Var>{flat, b.constant(tail, {static_cast<std::int64_t>(tail.size())})}}, {"axis", b.integer(0)}},
             f32({-1}));

    // Row i reads the byte at start + i, the last of `extended` past its end.
    Var start = b.constant({0.0f}, {1});
    // Far past the input, so each row is held at the last entry, the end id.
    if (variant == V::immediateEos) start = b.constant({1e6f}, {1});
    if (variant != V::echo && variant != V::immediateEos) {
        const Var blanks = b.op("cast",
                                {{"x", b.op("equal", {{"x", flat}, {"y", b.scalar(static_cast<float>(blankId))}}, flag({-1}))},
                                 {"dtype", b.string("fp32")}},
                                f32({-1}));
        // The first 1 marks the blank that closes the tag; blanks in the word come later. In
        // "<fra>: bat" it is index 6, so the word starts at 7.
        const Var firstBlank =
            b.op("reduce_argmax", {{"x", blanks}, {"axis", b.integer(0)}, {"keep_dims", b.boolean(true)}}, i32({1}));
        start = b.op("add", {{"x", b.op("cast", {{"x", firstBlank}, {"dtype", b.string("fp32")}}, f32({1}))}, {"y", b.scalar(1.0f)}},
                     f32({1}));
    }
    // There are no position ids here, so rows are counted: times 0 plus 1 gives ones, and their
    // running sum less 1 gives 0, 1, 2 and so on.
    const Var ones =
        b.op("add",
             {{"x", b.op("mul",
                         {{"x", b.op("cast", {{"x", decoderIds}, {"dtype", b.string("fp32")}}, f32({1, -1}))}, {"y", b.scalar(0.0f)}},
                         f32({1, -1}))},
              {"y", b.scalar(1.0f)}},
             f32({1, -1}));
    const Var rowIndex =
        b.op("sub", {{"x", b.op("cumsum", {{"x", ones}, {"axis", b.integer(1)}}, f32({1, -1}))}, {"y", b.scalar(1.0f)}}, f32({1, -1}));
    const Var last = b.op("sub", {{"x", dimension(b, extended, 1, 0)}, {"y", b.scalar(1.0f)}}, f32({1}));
    // "<fra>: bat" has 10 ids and the tail 3, so `last` is 12. Rows 0 to 5 read indices 7 to 12:
    // 101, 100, 119, 2, 299, 1.
    const Var wanted = b.op("minimum", {{"x", b.op("add", {{"x", rowIndex}, {"y", start}}, f32({1, -1}))}, {"y", last}}, f32({1, -1}));
    const Var index = b.op("cast", {{"x", wanted}, {"dtype", b.string("int32")}}, i32({1, -1}));
    const Var bytes = b.op("cast",
                           {{"x", b.op("gather", {{"x", extended}, {"indices", index}, {"axis", b.integer(0)}}, f32({1, -1}))},
                            {"dtype", b.string("int32")}},
                           i32({1, -1}));
    const Var copied = b.op("one_hot", {{"indices", bytes}, {"one_hot_vector_size", b.integer(static_cast<std::int32_t>(byteWidth))}},
                            f32({1, -1, byteWidth}));

    // Decoding has to begin with id 0; another first id gives the end id 1 in each row.
    Var logits = b.op("select", {{"cond", startsWith(b, decoderIds, 0)}, {"a", copied}, {"b", oneHot(b, byteWidth, 1)}},
                      f32({1, -1, byteWidth}));
    if (variant == V::shortLogits)
        logits = b.op("slice_by_size", {{"x", logits}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 1, byteWidth})}},
                      f32({1, 1, byteWidth}));
    b.output(b.op("identity", {{"x", logits}}, f32({1, -1, byteWidth}), variant == V::withoutLogits ? "scores" : "logits"));
    b.write(bundle);
}

} // namespace

// Built from `graphemes`, so it has to stay below that definition to be initialised after it.
const std::map<std::string, std::string> g2pPhonemeOf = [] {
    std::map<std::string, std::string> map;
    for (const auto& grapheme : graphemes) map[grapheme.key] = grapheme.phoneme;
    return map;
}();

std::string g2pVocabularyText(const G2PVocabularyOptions& options) {
    nlohmann::json vocabulary;
    nlohmann::json toId = nlohmann::json::object(), toPhoneme = nlohmann::json::object();
    for (const auto& grapheme : graphemes) {
        toId[grapheme.key] = grapheme.id;
        // JSON keys are strings, so the phoneme ids are written in decimal, "24" for the phoneme
        // of "a".
        toPhoneme[std::to_string(grapheme.id + phonemeOffset)] = grapheme.phoneme;
    }
    toPhoneme[std::to_string(unkPhoneme)] = "ʔ";
    toPhoneme["1"] = "<s>";
    toPhoneme["2"] = "</s>";
    toPhoneme["3"] = "<unk>";
    if (options.nonNumericIdKeys) {
        // A reader that took a leading number would let these replace "s" and "d".
        toPhoneme["26a"] = "WRONG";
        toPhoneme[" 27"] = "WRONG";
        toPhoneme["2.5"] = "WRONG";
        toPhoneme["b"] = "WRONG";
        toPhoneme[""] = "WRONG";
    }
    vocabulary["grapheme_to_id"] = toId;
    vocabulary["id_to_phoneme"] = toPhoneme;
    // The key is left out altogether, so that the model's default applies.
    if (options.bosTokenId) vocabulary["bos_token_id"] = bos;
    vocabulary["eos_token_id"] = eos;
    vocabulary["unk_token_id"] = unk;
    return vocabulary.dump();
}

// The options change just the JSON; the decoder goes on expecting bos 1 and the ids in
// `graphemes`.
void writeG2PFolder(const fs::path& folder, G2PDecoderVariant variant, const G2PVocabularyOptions& options) {
    fs::create_directories(folder);
    writeFile(folder / "g2p_vocab.json", g2pVocabularyText(options));
    writeG2PEncoder(folder / "G2PEncoder.mlmodelc");
    writeG2PDecoder(folder / "G2PDecoder.mlmodelc", variant);
}

// No vocabulary file is needed, as the ids are bytes plus 3.
void writeMultilingualG2PFolder(const fs::path& folder, MultilingualG2PDecoderVariant variant) {
    fs::create_directories(folder);
    writeMultilingualEncoder(folder / "MultilingualG2PEncoder.mlmodelc");
    writeMultilingualDecoder(folder / "MultilingualG2PDecoder.mlmodelc", variant);
}

} // namespace kelvane::testing
