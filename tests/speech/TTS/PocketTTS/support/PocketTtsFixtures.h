#pragma once

#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Generated inputs of the PocketTTS tests: protocol-buffers bytes of SentencePiece models and
// small model bundles with the PocketTTS tensor names, whose outputs are simple enough to
// compute by hand.
namespace kelvane::testing::pockettts {

// Wire-format pieces: varints, field keys, length-delimited and fixed fields.
std::string varint(std::uint64_t value);
std::string key(std::uint64_t field, int wireType);
std::string lengthDelimited(std::uint64_t field, const std::string& payload);
std::string fixed32(std::uint64_t field, float value);
std::vector<std::uint8_t> bytesOf(const std::string& text);

// A model message holding the pieces (text, score) in order, each with type 1 (normal).
std::string sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces);
// A tokenizer whose pieces are "▁" and every character of `texts`, all scored -1: the token
// count of a text is 1 + its number of scalars.
SentencePieceTokenizer characterTokenizer(const std::vector<std::string>& texts);

constexpr int kLayers = 6;

// The conditioning model: "conditioning" [1, rows, 1024] (and "valid_len" [1] when rows > 1),
// "cache<i>" [2, 1, 512, 16, 64] and "position<i>" [1]. Layer i writes row r, scaled by
// (i + 1) into the keys and by -(i + 1) into the values, at position + r, and returns the
// caches as "new_cache_<2i+1>" and position + valid rows as "new_position_<i>".
// `split` gives the fixed names of the Neural Engine exports instead: "k_cache<i>" and
// "v_cache<i>" [1, 512, 16, 64] in, "new_k_cache<i>", "new_v_cache<i>", "new_position<i>" out.
struct LayoutOptions {
    int layers = kLayers;
    bool split = false;
};
void writeConditioningModel(const std::filesystem::path& bundle, std::int64_t rows, const LayoutOptions& layout = {});

struct FlowStepOptions {
    bool halfTransformer = false;    // transformer output as float16
    bool paddedTransformer = false;  // transformer output in padded rows
    float eosOffset = 3;             // the logit is position0 - eosOffset
    bool transformerFromBos = false; // transformer output = bos_emb repeated (the sequence ignored)
    int layers = kLayers;
    bool split = false; // fixed names, no "bos_emb"; the transformer output is the sequence repeated
};
// The flow LM step: "sequence" [1, 1, 32], "bos_emb" [32] and the caches as above. Layer i
// writes the sequence repeated 32 times, scaled by ±(i + 1), at its position; the
// transformer output [1, 1, 1024] ("var_77") is (sequence + bos_emb) repeated 32 times; the
// logit [1, 1, 1] ("var_80") is position0 - 3.
void writeFlowLmStep(const std::filesystem::path& bundle, const FlowStepOptions& options = {});

// The fused flow decoder: "latent_final" = latent_init + the first `width` values of
// transformer_out; `width` 32 is the real one, a smaller one makes a short output.
void writeFlowDecoder(const std::filesystem::path& bundle, std::int64_t width = 32, const std::string& outputName = "latent_final");

// The Mimi decoder: "latent" [1, 32]; states "upsample_partial" and "conv0_prev" [1, 32, 2],
// "attn0_cache" [1, 4, 8], "attn0_offset" [1]. Audio "var_100" [1, 1, 1920] = the latent
// repeated 60 times + attn0_offset. State outputs, found by shape and number: "var_8" =
// attn0_offset + 1, "var_3" = upsample_partial × 2, "var_20" = conv0_prev + 1, "var_5" =
// attn0_cache + 1.
void writeMimiDecoder(const std::filesystem::path& bundle, bool halfAudio = false);

// A safetensors file: the 8-byte little-endian header length, the header, the data.
std::string safetensors(const std::string& header, const std::string& data);
// A voice file with `layers` layers of cache [2, 1, seqLen, 16, 64] float32 (value k of
// layer i is i + k / 1024) and offset tensors holding `offset`.
std::string voiceFile(int layers, int seqLen, std::int64_t offset);
// The value `voiceFile` stores at index k of layer i.
float voiceValue(int layer, std::size_t k);

// Protocol-buffers bytes of a tokenizer whose pieces are "▁" and every printable ASCII
// character but the space, all scored -1.
std::string asciiTokenizerModel();
// Number of pieces of that tokenizer.
int asciiTokenizerPieces();

// The stateful flow LM "pocket_state" with the functions "prefill" and "generate" sharing
// the states "k_cache<i>" and "v_cache<i>" [1, 512, 16, 64]. "prefill" writes row 0 of the
// conditioning × ±(i + 1) at position and returns "new_position" = position + valid_len
// (when `newPosition`); "generate" writes the sequence repeated 32 times × ±(i + 1) at
// position and returns "latent_final" = latent_init (the noise echoed) and "is_eos" =
// position - eosOffset.
struct StateModelOptions {
    int layers = kLayers;
    bool floatState = false; // float32 states instead of float16
    bool newPosition = true;
    float eosOffset = 3;
    std::int64_t positions = 512; // positions of every state buffer
};
void writeStateModel(const std::filesystem::path& bundle, const StateModelOptions& options = {});

// The Mimi encoder: "audio" [1, 1, 240000] → "conditioning" [1, 125, 1024], row f holding
// samples f × 1024 ... f × 1024 + 1023; `half` gives float16 in padded rows.
void writeMimiEncoder(const std::filesystem::path& bundle, bool half = false);

// A language pack folder for a placement ("gpu", "ane", "aneState"): its models, constants_bin with the
// ASCII tokenizer, bos_emb (value k: 0.01 × (k + 1)), a text table (row r: 0.001 × (r + 1)),
// bos_before_voice and the voice "alba" (a 4-position snapshot at offset `voiceOffset`).
struct PackOptions {
    float eosOffset = 3;
    int voiceOffset = 4;
    int layers = kLayers;
};
void writePack(const std::filesystem::path& folder, const std::string& placement, const PackOptions& options = {});
float bosValue(int k);

void writeBytes(const std::filesystem::path& path, const std::string& bytes);
std::string floatBytes(const std::vector<float>& values);

// The full path of a program found on PATH, or "".
std::string findProgram(const std::string& name);

} // namespace kelvane::testing::pockettts
