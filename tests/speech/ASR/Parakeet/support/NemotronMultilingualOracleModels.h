#pragma once

// "Oracle" decode models of the multilingual Nemotron streaming recognizer for tests: the
// four per-frame deployments and the batched joint, with the real feature names and element
// types, whose answers follow a token table, so every deployment decodes one scripted
// sequence. An encoder frame carries a code (channel 0 of "encoded", feature 0 of
// "encoder_proj"); the joint answers table(code, last token), a blank ends the frame.
//
// With G = geometry(), S = [G.decoderLayers, 1, G.decoderHidden], L = logitCount:
//   decoder                  "token" [1, 1] i32, "token_length" [1] i32, "h_in"/"c_in" S
//                            -> "decoder_out" [1, G.decoderHidden, 1] (token in element 0),
//                            "h_out" = the token everywhere, "c_out" = c_in + 1
//   joint                    "encoder" [1, G.encoderDim, 1], "decoder" [1, G.decoderHidden, 1]
//                            -> "logits" [1, 1, 1, L] = -|id - table(code, token)|
//   decoder_joint            the decoder's inputs and "encoder" -> "logits", "h_out", "c_out"
//   decoder_joint_argmax     the same inputs -> "token_id" [1] i32, "h_out", "c_out"
//   decoder_joint_noencproj  the decoder's inputs and "encoder_proj" [1, 1, 640] -> "logits",
//                            "h_out", "c_out"
//   joint_noencproj_batched  "encoder_proj" [1, K, 640] (K fixed or flexible), "decoder"
//                            [1, G.decoderHidden, 1] -> "logits" [1, K, 1, L]
// "logits" are float16 when asked.
#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/ASRResult.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::multilingual_oracle {

inline constexpr int vocabSize = 64;
inline constexpr int blankToken = 64;
inline constexpr int logitCount = 65;
inline constexpr int encoderDim = 16;
inline constexpr int decoderHidden = 640;
inline constexpr int decoderLayers = 2;

// Tokens: 7 "<de>", 8 "<en>", 10 "<fr>" and 9 (no piece) are language tags; 20 "▁Hallo",
// 21 "▁Welt", 22 "▁▁"; every other id below 64 a text piece.
inline constexpr int tagDe = 7, tagEn = 8, tagWithoutPiece = 9, tagFr = 10;

// Codes: 0 silence (blank), 1 "<en> Hallo Welt", 2 and 3 one and three text tokens,
// 4 never blank (every frame meets the cap of 10), 5 "<de>" and a token, 6 the tag without a
// piece and a token, 7 "<fr>" and ten more tokens (eleven in a row).
inline constexpr int codeCount = 8;
int nextToken(int code, int last);
std::vector<std::int32_t> jointTable(); // table[code * logitCount + last]

// The configuration matching the models and the vocabulary.
NemotronMultilingualStreamingConfig geometry();
std::string vocabularyJson();

// What decoding `codes` (one per encoder frame) gives from `lastToken` on, with the token
// timings counted from `firstFrame` and the state the echo decoder leaves: h holds the
// token fed before the last emitted one, c counts the emissions.
struct Expectation {
    std::vector<int> ids;
    std::vector<TokenTiming> timings;
    std::optional<std::string> language;
    int lastToken = blankToken;
    float h = 0;
    float c = 0;
    std::uint64_t steps = 0; // decode steps: one per token, plus the blank of every frame below the cap
};
Expectation expect(const std::vector<int>& codes, std::int64_t firstFrame = 0, int lastToken = blankToken);

enum class Deployment { noEncProj, argmax, fused, pair };
std::string deploymentName(Deployment deployment);

struct SetOptions {
    bool halfLogits = false;
    std::int64_t batchWindow = 8; // K; -1 for a flexible window
};
// Writes every bundle and "tokenizer.json" into `folder`.
void writeModelSet(const std::filesystem::path& folder, const SetOptions& options = {});

// Whole variant folders of the 560 ms geometry with small caches (variantGeometry()). Audio
// is rendered one 80 ms tone per encoder frame (render); the encoder answers each frame's
// code in channel 0 of "encoded" [1, encoderDim, 7] (and feature 0 of "encoder_proj"
// [1, 7, 640]), takes "prompt_id" [1] i32 and adds 1 to every cache.
int bandOf(int code);
std::vector<float> render(const std::vector<int>& codes);
NemotronMultilingualStreamingConfig variantGeometry();
std::string metadataJson(const NemotronMultilingualStreamingConfig& geometry);
struct VariantOptions {
    bool encoder = true;
    bool projection = true; // the encoder gives "encoder_proj"
    bool pair = true;       // decoder + joint
    bool fused = false;     // decoder_joint (B1)
    bool argmax = false;    // decoder_joint_argmax (B2)
    bool noEncProj = false; // decoder_joint_noencproj (B3+B1)
    bool batched = false;   // joint_noencproj_batched
    std::int64_t batchWindow = 8;
    bool duplicateBlank = false;  // "tokenizer.json" lists "<blank>" twice
    bool realCaches = false;      // caches [1, 24, 56, 1024] and [1, 24, 1024, 8]
    bool packagedEncoder = false; // "encoder.mlpackage" instead of the compiled bundle
};
void writeVariant(const std::filesystem::path& folder, const VariantOptions& options);
// The variant's explicit-cache encoder as a stateful one: the channel and time caches live in
// its state, and only "cache_len" is passed in and out.
std::shared_ptr<const tolvek::ml::MLModel> statefulEncoder(std::shared_ptr<const tolvek::ml::MLModel> explicitCacheEncoder);

} // namespace kelvane::multilingual_oracle
