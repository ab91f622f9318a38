#include "tests/speech/TTS/PocketTTS/support/PocketTtsFixtures.h"

#include "tools/modelgen/ModelBuilder.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

namespace kelvane::testing::pockettts {

using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

// Protobuf base-128 encoding, low seven bits first, with the high bit set on a byte when more
// follow. 300 becomes AC 02. The do-while makes zero give one 00 byte, where a plain while loop
// would give none and leave a field without its value.
std::string varint(std::uint64_t value) {
    std::string out;
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value);
    return out;
}

// A field key packs the number above a three-bit wire type, so field 1 with type 2 is 0A and field
// 3 with type 0 is 18.
std::string key(std::uint64_t field, int wireType) { return varint(field << 3 | static_cast<std::uint64_t>(wireType)); }

// The length counts the payload only, not the key or the length itself. Nested messages are
// therefore built from the inside out.
std::string lengthDelimited(std::uint64_t field, const std::string& payload) {
    return key(field, 2) + varint(payload.size()) + payload;
}

// Wire type 5 is four bytes, low byte first. Shifting the bits out one at a time keeps that order
// whatever the host's byte order is.
std::string fixed32(std::uint64_t field, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    std::string out = key(field, 5);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
    return out;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A piece is one entry of repeated field 1, holding its text (1), score (2) and type (3), where
// type 1 is a normal piece. The id of a piece is its index in the list, so reordering the list
// changes the ids.
std::string sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces) {
    std::string model;
    for (const auto& [text, score] : pieces)
        model += lengthDelimited(1, lengthDelimited(1, text) + fixed32(2, score) + key(3, 0) + varint(1));
    return model;
}

// Builds a vocabulary of single characters from the given texts. The set drops duplicates and
// sorts by bytes, so ids depend on which characters occur and not on their order in the texts: for
// "ba", a is 0, b is 1 and the space mark U+2581 comes last.
SentencePieceTokenizer characterTokenizer(const std::vector<std::string>& texts) {
    std::set<std::string> characters{"\u2581"};
    for (const std::string& text : texts) {
        for (std::size_t i = 0; i < text.size();) {
            // The lead byte tells the length of a UTF-8 character: C3 starts two bytes, E2 three,
            // F0 four. The split has to fall on whole characters, or a piece would hold half of
            // one.
            std::size_t n = 1;
            const auto lead = static_cast<unsigned char>(text[i]);
            if (lead >= 0xF0) n = 4;
            else if (lead >= 0xE0) n = 3;
            else if (lead >= 0xC0) n = 2;
            // A space gets no piece of its own because SentencePiece replaces it with U+2581,
            // which is in the set from the start.
            if (text[i] != ' ') characters.insert(text.substr(i, n));
            i += n;
        }
    }
    std::vector<std::pair<std::string, float>> pieces;
    for (const std::string& c : characters) pieces.emplace_back(c, -1.0f);
    return SentencePieceTokenizer(bytesOf(sentencePieceModel(pieces)));
}

namespace {

// Joined layout: keys at index 0 and values at index 1 of the first axis, then 512 positions of 16
// × 64 = 1024 floats. As fp32 that is 4 MB.
const std::vector<std::int64_t> kCache{2, 1, 512, 16, 64};

// The first position written: the [1] float position as an int32 index into the cache's
// position axis.
Var writeBegin(ModelBuilder& b, const Var& position) {
    Var index = b.op("cast", {{"x", position}, {"dtype", b.string("int32")}}, OutType{ScalarType::int32, {1}});
    return b.op("concat", {{"values", std::vector<Var>{b.ints({0, 0}), index, b.ints({0, 0})}}, {"axis", b.integer(0)}},
                OutType{ScalarType::int32, {5}});
}

// Writes `rows` ([1, 1, n, 16, 64]) at `position` of a layer's cache: keys × (i + 1), values
// × -(i + 1).
Var writeLayer(ModelBuilder& b, const Var& cache, const Var& rows, const Var& position, int layer, std::int64_t n) {
    // The factor starts at 1 rather than 0, so layer 0 leaves a trace too, and the sign tells keys
    // from values. A row value of 0.5 is stored by layer 2 as 1.5 in the keys and -1.5 in the
    // values.
    const float scale = static_cast<float>(layer + 1);
    const std::vector<std::int64_t> rowShape{1, 1, n, 16, 64};
    Var keys = b.op("mul", {{"x", rows}, {"y", b.scalar(scale)}}, OutType{ScalarType::fp32, rowShape});
    Var values = b.op("mul", {{"x", rows}, {"y", b.scalar(-scale)}}, OutType{ScalarType::fp32, rowShape});
    Var both = b.op("concat", {{"values", std::vector<Var>{keys, values}}, {"axis", b.integer(0)}},
                    OutType{ScalarType::fp32, {2, 1, n, 16, 64}});
    Var begin = writeBegin(b, position);
    // The end is exclusive and is the begin plus the update's shape. Position 4 with 256 rows
    // covers 4 to 259, from begin {0, 0, 4, 0, 0} to end {2, 1, 260, 16, 64}. The position plus n
    // must not exceed 512.
    Var end =
        b.op("add", {{"x", begin}, {"y", b.ints({2, 1, static_cast<std::int32_t>(n), 16, 64})}}, OutType{ScalarType::int32, {5}});
    return b.op("slice_update", {{"x", cache}, {"update", both}, {"begin", begin}, {"end", end}}, OutType{ScalarType::fp32, kCache},
                "new_cache_" + std::to_string(2 * layer + 1));
}

// Declared in a shuffled layer order, so nothing depends on the order outputs are listed.
const int kLayerOrder[kLayers] = {4, 0, 5, 2, 1, 3};

// Gives the order in which layer outputs are declared. Counts other than kLayers are listed
// backwards, 23 down to 0 for 24 layers, so they are not in ascending order either.
std::vector<int> layerOrder(int layers) {
    if (layers == kLayers) return {std::begin(kLayerOrder), std::end(kLayerOrder)};
    std::vector<int> order;
    for (int i = layers - 1; i >= 0; --i) order.push_back(i);
    return order;
}

// The split layout drops the leading keys/values axis, which moves the position axis from index 2
// to index 1.
const std::vector<std::int64_t> kSplitCache{1, 512, 16, 64};

// The vectors are indexed by layer number. In the joined layout `caches` holds both halves and
// `values` stays empty, so `values` may be indexed only when the layout is split.
struct LayerInputs {
    std::vector<Var> caches, values, positions;
};

// "cache<i>" (joined) or "k_cache<i>" and "v_cache<i>" (split), and "position<i>".
LayerInputs layerInputs(ModelBuilder& b, const LayoutOptions& layout) {
    LayerInputs in;
    // Inputs are declared in ascending order, unlike the outputs. This is what lets callers use
    // the shuffled layer number directly as an index.
    for (int i = 0; i < layout.layers; ++i) {
        const std::string n = std::to_string(i);
        if (layout.split) {
            in.caches.push_back(b.input("k_cache" + n, MLMultiArrayDataType::float32, kSplitCache));
            in.values.push_back(b.input("v_cache" + n, MLMultiArrayDataType::float32, kSplitCache));
        } else {
            in.caches.push_back(b.input("cache" + n, MLMultiArrayDataType::float32, kCache));
        }
        in.positions.push_back(b.input("position" + n, MLMultiArrayDataType::float32, {1}));
    }
    return in;
}

// Split layout: keys × (i + 1) into "new_k_cache<i>", values × -(i + 1) into "new_v_cache<i>".
void writeLayerOutputs(ModelBuilder& b, const LayerInputs& in, const Var& rows, std::size_t k, int layer, std::int64_t n, bool split) {
    if (!split) {
        b.output(writeLayer(b, in.caches[k], rows, in.positions[k], layer, n));
        return;
    }
    const float scale = static_cast<float>(layer + 1);
    // The split caches have four axes, so the row loses one of its leading ones before the update.
    // Begin and end are computed once and serve both sides, which keeps keys and values at the
    // same position.
    Var flat = b.op("reshape", {{"x", rows}, {"shape", b.ints({1, static_cast<std::int32_t>(n), 16, 64})}},
                    OutType{ScalarType::fp32, {1, n, 16, 64}});
    Var index = b.op("cast", {{"x", in.positions[k]}, {"dtype", b.string("int32")}}, OutType{ScalarType::int32, {1}});
    Var begin = b.op("concat", {{"values", std::vector<Var>{b.ints({0}), index, b.ints({0, 0})}}, {"axis", b.integer(0)}},
                     OutType{ScalarType::int32, {4}});
    Var end = b.op("add", {{"x", begin}, {"y", b.ints({1, static_cast<std::int32_t>(n), 16, 64})}}, OutType{ScalarType::int32, {4}});
    for (int side = 0; side < 2; ++side) {
        Var scaled =
            b.op("mul", {{"x", flat}, {"y", b.scalar(side == 0 ? scale : -scale)}}, OutType{ScalarType::fp32, {1, n, 16, 64}});
        b.output(b.op("slice_update",
                      {{"x", side == 0 ? in.caches[k] : in.values[k]}, {"update", scaled}, {"begin", begin}, {"end", end}},
                      OutType{ScalarType::fp32, kSplitCache}, (side == 0 ? "new_k_cache" : "new_v_cache") + std::to_string(layer)));
    }
}

} // namespace

// Builds a model that stores the conditioning rows themselves as cache content, since 1024 values
// reshape exactly to 16 × 64. Its `rows` is the fixed input length, not the number of rows in use.
void writeConditioningModel(const std::filesystem::path& bundle, std::int64_t rows, const LayoutOptions& layout) {
    ModelBuilder b;
    Var conditioning = b.input("conditioning", MLMultiArrayDataType::float32, {1, rows, 1024});
    // A one-row model has no length input and moves on by exactly one. `valid` is then an empty
    // Var, so its use below has to stay behind the same rows > 1 test.
    Var valid = rows > 1 ? b.input("valid_len", MLMultiArrayDataType::float32, {1}) : Var{};
    Var shaped = b.op("reshape", {{"x", conditioning}, {"shape", b.ints({1, 1, static_cast<std::int32_t>(rows), 16, 64})}},
                      OutType{ScalarType::fp32, {1, 1, rows, 16, 64}});
    const LayerInputs caches = layerInputs(b, layout);
    for (int i : layerOrder(layout.layers)) {
        const auto k = static_cast<std::size_t>(i);
        writeLayerOutputs(b, caches, shaped, k, i, rows, layout.split);
        // All rows are written, but the position moves only by the valid count. With 256 rows, 10
        // of them valid, at position 4, the cache is filled up to 259 and the next position is 14,
        // so the next write starts over the padding.
        b.output(b.op("add", {{"x", caches.positions[k]}, {"y", rows > 1 ? valid : b.constant({1.0f}, {1})}},
                      OutType{ScalarType::fp32, {1}}, (layout.split ? "new_position" : "new_position_") + std::to_string(i)));
    }
    b.write(bundle);
}

// Builds one generation step: it caches the incoming latent, passes on a hidden vector and derives
// the end-of-speech logit from the position. Those three results are independent of each other and
// of what the caches hold.
void writeFlowLmStep(const std::filesystem::path& bundle, const FlowStepOptions& options) {
    ModelBuilder b;
    const LayoutOptions layout{options.layers, options.split};
    Var sequence = b.input("sequence", MLMultiArrayDataType::float32, {1, 1, 32});
    // The split form has no bos_emb input. `bos` stays an empty Var there, and the split test
    // comes first when the sum is chosen so that it is not used.
    Var bos = options.split ? Var{} : b.input("bos_emb", MLMultiArrayDataType::float32, {32});
    const LayerInputs caches = layerInputs(b, layout);
    // The 32 latent values are repeated 32 times to fill a 1024-wide row, so element j of the row
    // is latent value j % 32.
    Var repeated = b.op("tile", {{"x", sequence}, {"reps", b.ints({1, 1, 32})}}, OutType{ScalarType::fp32, {1, 1, 1024}});
    Var row = b.op("reshape", {{"x", repeated}, {"shape", b.ints({1, 1, 1, 16, 64})}}, OutType{ScalarType::fp32, {1, 1, 1, 16, 64}});
    for (int i : layerOrder(layout.layers)) {
        const auto k = static_cast<std::size_t>(i);
        writeLayerOutputs(b, caches, row, k, i, 1, layout.split);
        b.output(b.op("add", {{"x", caches.positions[k]}, {"y", b.constant({1.0f}, {1})}}, OutType{ScalarType::fp32, {1}},
                      (layout.split ? "new_position" : "new_position_") + std::to_string(i)));
    }
    std::vector<Var> positions = caches.positions;
    // Chooses what the hidden vector is made from. Split takes the sequence alone and ignores
    // transformerFromBos. Joined takes either bos_emb alone, which makes the result independent of
    // the previous latent, or the sum of both.
    Var sum = options.split ? b.op("identity", {{"x", sequence}}, OutType{ScalarType::fp32, {1, 1, 32}})
              : options.transformerFromBos
                  ? b.op("reshape", {{"x", bos}, {"shape", b.ints({1, 1, 32})}}, OutType{ScalarType::fp32, {1, 1, 32}})
                  : b.op("add", {{"x", sequence}, {"y", bos}}, OutType{ScalarType::fp32, {1, 1, 32}});
    const ScalarType type = options.halfTransformer ? ScalarType::fp16 : ScalarType::fp32;
    Var hidden = b.op("tile", {{"x", sum}, {"reps", b.ints({1, 1, 32})}}, OutType{ScalarType::fp32, {1, 1, 1024}});
    // Half precision changes only the output's element type. The name is the same in both
    // branches, so a reader finds the output by name either way.
    if (options.halfTransformer)
        hidden = b.op("cast", {{"x", hidden}, {"dtype", b.string("fp16")}}, OutType{type, {1, 1, 1024}},
                      options.split ? "transformer_out" : "var_77");
    else hidden = b.op("identity", {{"x", hidden}}, OutType{type, {1, 1, 1024}}, options.split ? "transformer_out" : "var_77");
    b.output(hidden, options.paddedTransformer);
    // Uses layer 0's position as it came in, before the increment. With eosOffset 130 the logit is
    // -2 at position 128, 0 at 130 and 1 at 131, so a test picks the stopping step through the
    // offset.
    Var logit = b.op("sub", {{"x", positions[0]}, {"y", b.constant({options.eosOffset}, {1})}}, OutType{ScalarType::fp32, {1}});
    b.output(b.op("reshape", {{"x", logit}, {"shape", b.ints({1, 1, 1})}}, OutType{ScalarType::fp32, {1, 1, 1}},
                  options.split ? "is_eos" : "var_80"));
    b.write(bundle);
}

// Adds the first `width` hidden values to the noise. The noise has 32 values, so width can be at
// most 32. With hidden vectors from writeFlowLmStep, those first values are one copy of the
// repeated 32-value vector.
void writeFlowDecoder(const std::filesystem::path& bundle, std::int64_t width, const std::string& outputName) {
    ModelBuilder b;
    Var hidden = b.input("transformer_out", MLMultiArrayDataType::float32, {1, 1024});
    Var noise = b.input("latent_init", MLMultiArrayDataType::float32, {1, 32});
    Var head =
        b.op("slice_by_size", {{"x", hidden}, {"begin", b.ints({0, 0})}, {"size", b.ints({1, static_cast<std::int32_t>(width)})}},
             OutType{ScalarType::fp32, {1, width}});
    Var part =
        b.op("slice_by_size", {{"x", noise}, {"begin", b.ints({0, 0})}, {"size", b.ints({1, static_cast<std::int32_t>(width)})}},
             OutType{ScalarType::fp32, {1, width}});
    b.output(b.op("add", {{"x", head}, {"y", part}}, OutType{ScalarType::fp32, {1, width}}, outputName));
    b.write(bundle);
}

// Turns one latent into 1920 samples: sample s is latent value s % 32 plus the offset. The offset
// grows by one per call, so audio from consecutive frames shows whether the state was carried
// over.
void writeMimiDecoder(const std::filesystem::path& bundle, bool halfAudio) {
    ModelBuilder b;
    Var latent = b.input("latent", MLMultiArrayDataType::float32, {1, 32});
    Var upsample = b.input("upsample_partial", MLMultiArrayDataType::float32, {1, 32, 2});
    Var conv = b.input("conv0_prev", MLMultiArrayDataType::float32, {1, 32, 2});
    Var cache = b.input("attn0_cache", MLMultiArrayDataType::float32, {1, 4, 8});
    Var offset = b.input("attn0_offset", MLMultiArrayDataType::float32, {1});
    Var row = b.op("reshape", {{"x", latent}, {"shape", b.ints({1, 1, 32})}}, OutType{ScalarType::fp32, {1, 1, 32}});
    Var repeated = b.op("tile", {{"x", row}, {"reps", b.ints({1, 1, 60})}}, OutType{ScalarType::fp32, {1, 1, 1920}});
    Var audio = b.op("add", {{"x", repeated}, {"y", offset}}, OutType{ScalarType::fp32, {1, 1, 1920}});
    if (halfAudio)
        audio = b.op("cast", {{"x", audio}, {"dtype", b.string("fp16")}}, OutType{ScalarType::fp16, {1, 1, 1920}}, "var_100");
    else audio = b.op("identity", {{"x", audio}}, OutType{ScalarType::fp32, {1, 1, 1920}}, "var_100");
    // The state updates differ on purpose in shape or operation: upsample_partial doubles while
    // conv0_prev, of the same shape, gains one. Swapping those two gives different numbers. A
    // doubled state that starts at zero stays zero.
    b.output(b.op("mul", {{"x", upsample}, {"y", b.scalar(2.0f)}}, OutType{ScalarType::fp32, {1, 32, 2}}, "var_3"));
    b.output(b.op("add", {{"x", conv}, {"y", b.scalar(1.0f)}}, OutType{ScalarType::fp32, {1, 32, 2}}, "var_20"));
    // The audio sits third, between state outputs, and the var_ names do not say which input each
    // belongs to. A reader has to map them explicitly.
    b.output(audio);
    b.output(b.op("add", {{"x", cache}, {"y", b.scalar(1.0f)}}, OutType{ScalarType::fp32, {1, 4, 8}}, "var_5"));
    // This is the offset for the next frame; the audio above has already used the old one.
    b.output(b.op("add", {{"x", offset}, {"y", b.constant({1.0f}, {1})}}, OutType{ScalarType::fp32, {1}}, "var_8"));
    b.write(bundle);
}

// The format starts with the header's length as eight bytes, low byte first. Then come the JSON
// header and the tensor data, and offsets in the header count from the start of the data.
std::string safetensors(const std::string& header, const std::string& data) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(header.size()) >> (8 * i)));
    return out + header + data;
}

// Depends on the layer and the element, in steps of 1/1024 that a float holds exactly, so tests
// can compare for equality. Layer 2, element 5000 gives 2 + 904/1024 = 2.8828125. The pattern
// repeats after 4096 elements.
float voiceValue(int layer, std::size_t k) { return static_cast<float>(layer) + static_cast<float>(k % 4096) / 1024.0f; }

// Builds a voice snapshot with a cache and an offset tensor per layer. `offset` is stored as given
// and is not tied to seqLen, so a test can make the two disagree.
std::string voiceFile(int layers, int seqLen, std::int64_t offset) {
    std::string header = "{\"__metadata__\": {\"format\": \"pt\"}";
    std::string data;
    // Keys and values, seqLen positions, 1024 floats each. For seqLen 4 that is 8192 floats, or
    // 32768 bytes per cache; with the 8-byte offset behind it, layer 1 starts at byte 32776.
    const std::size_t count = 2 * static_cast<std::size_t>(seqLen) * 1024;
    for (int i = 0; i < layers; ++i) {
        const std::string stem = "transformer.layers." + std::to_string(i) + ".self_attn/";
        const std::size_t begin = data.size();
        for (std::size_t k = 0; k < count; ++k) {
            const float value = voiceValue(i, k);
            data.append(reinterpret_cast<const char*>(&value), 4);
        }
        // The data is appended first, because the entry needs the end offset. The leading comma is
        // valid JSON since the metadata entry comes before it.
        header += ", \"" + stem + "cache\": {\"dtype\": \"F32\", \"shape\": [2, 1, " + std::to_string(seqLen) +
                  ", 16, 64], \"data_offsets\": [" + std::to_string(begin) + ", " + std::to_string(data.size()) + "]}";
        const std::size_t at = data.size();
        for (int b = 0; b < 8; ++b) data.push_back(static_cast<char>(static_cast<std::uint64_t>(offset) >> (8 * b)));
        header += ", \"" + stem + "offset\": {\"dtype\": \"I64\", \"shape\": [1], \"data_offsets\": [" + std::to_string(at) + ", " +
                  std::to_string(data.size()) + "]}";
    }
    return safetensors(header + "}", data);
}

// The space mark has id 0 and the visible ASCII characters follow in code order, so a character's
// id is its code minus 32: 'A' (65) is 33. Other characters have no piece here.
std::string asciiTokenizerModel() {
    std::vector<std::pair<std::string, float>> pieces{{"\u2581", -1.0f}};
    for (char c = 33; c < 127; ++c) pieces.emplace_back(std::string(1, c), -1.0f);
    return sentencePieceModel(pieces);
}

// The space mark plus codes 33 to 126, 95 in all. It must match the loop above, because writePack
// sizes the embedding table with it.
int asciiTokenizerPieces() { return 1 + (127 - 33); }

// Creates the parent folders and replaces any earlier content. The temporary stream closes at the
// end of the statement, so a caller can read the file straight away.
void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string floatBytes(const std::vector<float>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

// Runs from 0.01 to 0.32. The values are distinct and nonzero, so a missing or shifted embedding
// changes the result.
float bosValue(int k) { return 0.01f * static_cast<float>(k + 1); }

// Builds one model with two functions, prefill and generate, that keep the caches as Core ML state
// instead of passing them in and out. Both declare states with the same names, types and shapes,
// so what prefill writes can be seen by generate.
void writeStateModel(const std::filesystem::path& bundle, const StateModelOptions& options) {
    const std::vector<std::int64_t> shape{1, options.positions, 16, 64};
    const ScalarType type = options.floatState ? ScalarType::fp32 : ScalarType::fp16;
    const MLMultiArrayDataType stateType = options.floatState ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::float16;
    ModelBuilder b("prefill");
    // Writes `row` ([1, 1, 16, 64]) × ±(i + 1) at `position` into every layer's states.
    auto writeAll = [&](const Var& row, const Var& position) {
        for (int i = 0; i < options.layers; ++i) {
            for (int side = 0; side < 2; ++side) {
                Var s = b.state((side == 0 ? "k_cache" : "v_cache") + std::to_string(i), stateType, shape);
                // Read, change a slice, write back: the update op yields a new tensor, and without
                // the final coreml_update_state the state would keep its old content.
                Var cache = b.op("read_state", {{"input", s}}, OutType{type, shape});
                const float scale = (side == 0 ? 1.0f : -1.0f) * static_cast<float>(i + 1);
                Var scaled = b.op("mul", {{"x", row}, {"y", b.scalar(scale)}}, OutType{ScalarType::fp32, {1, 1, 16, 64}});
                // The scaling is done in fp32, and the row is cast only for fp16 states, because
                // the update must have the same type as the cache it goes into.
                if (!options.floatState)
                    scaled = b.op("cast", {{"x", scaled}, {"dtype", b.string("fp16")}}, OutType{type, {1, 1, 16, 64}});
                Var index = b.op("cast", {{"x", position}, {"dtype", b.string("int32")}}, OutType{ScalarType::int32, {1}});
                Var begin = b.op("concat", {{"values", std::vector<Var>{b.ints({0}), index, b.ints({0, 0})}}, {"axis", b.integer(0)}},
                                 OutType{ScalarType::int32, {4}});
                Var end = b.op("add", {{"x", begin}, {"y", b.ints({1, 1, 16, 64})}}, OutType{ScalarType::int32, {4}});
                Var updated =
                    b.op("slice_update", {{"x", cache}, {"update", scaled}, {"begin", begin}, {"end", end}}, OutType{type, shape});
                b.op("coreml_update_state", {{"state", s}, {"value", updated}}, OutType{type, shape});
            }
        }
    };
    {
        Var conditioning = b.input("conditioning", MLMultiArrayDataType::float32, {1, 256, 1024});
        Var valid = b.input("valid_len", MLMultiArrayDataType::float32, {1});
        Var position = b.input("position", MLMultiArrayDataType::float32, {1});
        // Only the first conditioning row is stored, at `position`, yet the position moves on by
        // valid_len. After a prefill of 10 rows at 4, only slot 4 has been written and the next
        // position is 14.
        Var first = b.op("slice_by_size", {{"x", conditioning}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 1, 1024})}},
                         OutType{ScalarType::fp32, {1, 1, 1024}});
        Var row = b.op("reshape", {{"x", first}, {"shape", b.ints({1, 1, 16, 64})}}, OutType{ScalarType::fp32, {1, 1, 16, 64}});
        writeAll(row, position);
        Var next = b.op("add", {{"x", position}, {"y", valid}}, OutType{ScalarType::fp32, {1}},
                        options.newPosition ? "new_position" : "var_1");
        b.output(next);
    }
    // From here on, inputs, ops and outputs belong to the second function, so the first has to be
    // finished before this call.
    b.addFunction("generate");
    {
        Var sequence = b.input("sequence", MLMultiArrayDataType::float32, {1, 1, 32});
        Var noise = b.input("latent_init", MLMultiArrayDataType::float32, {1, 32});
        Var position = b.input("position", MLMultiArrayDataType::float32, {1});
        Var repeated = b.op("tile", {{"x", sequence}, {"reps", b.ints({1, 1, 32})}}, OutType{ScalarType::fp32, {1, 1, 1024}});
        Var row = b.op("reshape", {{"x", repeated}, {"shape", b.ints({1, 1, 16, 64})}}, OutType{ScalarType::fp32, {1, 1, 16, 64}});
        writeAll(row, position);
        // The latent is the noise unchanged, so a test knows each frame from the noise it
        // supplies. This function returns no next position; the caller has to count it.
        b.output(b.op("identity", {{"x", noise}}, OutType{ScalarType::fp32, {1, 32}}, "latent_final"));
        b.output(
            b.op("sub", {{"x", position}, {"y", b.constant({options.eosOffset}, {1})}}, OutType{ScalarType::fp32, {1}}, "is_eos"));
    }
    b.write(bundle);
}

void writeMimiEncoder(const std::filesystem::path& bundle, bool half) {
    ModelBuilder b;
    Var audio = b.input("audio", MLMultiArrayDataType::float32, {1, 1, 240000});
    // Keeps the first 128000 samples, which is 125 × 1024, and ignores the other 112000. Row r,
    // column c of the output is sample r × 1024 + c.
    Var head = b.op("slice_by_size", {{"x", audio}, {"begin", b.ints({0, 0, 0})}, {"size", b.ints({1, 1, 128000})}},
                    OutType{ScalarType::fp32, {1, 1, 128000}});
    Var rows = b.op("reshape", {{"x", head}, {"shape", b.ints({1, 125, 1024})}}, OutType{ScalarType::fp32, {1, 125, 1024}});
    if (half)
        b.output(b.op("cast", {{"x", rows}, {"dtype", b.string("fp16")}}, OutType{ScalarType::fp16, {1, 125, 1024}}, "conditioning"),
                 true);
    else b.output(b.op("identity", {{"x", rows}}, OutType{ScalarType::fp32, {1, 125, 1024}}, "conditioning"));
    b.write(bundle);
}

// Writes a complete pack for one placement: "aneState" gives the stateful model, "ane" the split
// caches, and any other string the joined ones. The decoder, constants and voice are the same kind
// of files in each case.
void writePack(const std::filesystem::path& folder, const std::string& placement, const PackOptions& options) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    if (placement == "aneState") {
        writeStateModel(folder / "pocket_state.mlmodelc", {.layers = options.layers, .eosOffset = options.eosOffset});
    } else {
        const bool ane = placement == "ane";
        const LayoutOptions layout{options.layers, ane};
        writeConditioningModel(folder / (ane ? "cond_prefill_ane.mlmodelc" : "cond_prefill.mlmodelc"), 256, layout);
        // With transformerFromBos the joined step's hidden vector depends only on bos_emb, so the
        // fused decoder gives bos_emb plus noise. The split step does not read the option.
        writeFlowLmStep(folder / (ane ? "flowlm_step_ane.mlmodelc" : "flowlm_step.mlmodelc"),
                        {.eosOffset = options.eosOffset, .transformerFromBos = true, .layers = options.layers, .split = ane});
        writeFlowDecoder(folder / "flow_decoder_fused.mlmodelc");
    }
    writeMimiDecoder(folder / "mimi_decoder.mlmodelc");
    const fs::path constants = folder / "constants_bin";
    std::vector<float> bos(32);
    for (int k = 0; k < 32; ++k) bos[static_cast<std::size_t>(k)] = bosValue(k);
    writeBytes(constants / "bos_emb.bin", floatBytes(bos));
    std::vector<float> table;
    // Fills the row of token r with 0.001 × (r + 1), so a row shows its token: 'A', id 33, gives
    // 0.034. There is one row per tokenizer piece, 1024 wide like a conditioning row.
    for (int r = 0; r < asciiTokenizerPieces(); ++r) table.insert(table.end(), 1024, 0.001f * static_cast<float>(r + 1));
    writeBytes(constants / "text_embed_table.bin", floatBytes(table));
    writeBytes(constants / "tokenizer.model", asciiTokenizerModel());
    writeBytes(constants / "bos_before_voice.bin", floatBytes(std::vector<float>(1024, 0.5f)));
    // The voice gets the models' layer count and four cached positions, while its stored offset
    // comes from the options.
    writeBytes(constants / "alba.safetensors", voiceFile(options.layers, 4, options.voiceOffset));
}

// Returns the first match in PATH order, or an empty string if there is none. The default folders
// apply only when PATH is unset; a PATH that is set but empty finds nothing, since empty entries
// are skipped.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

} // namespace kelvane::testing::pockettts
