#pragma once

// Generated Cohere models whose transcripts a test can work out by hand:
//
//   cohere_encoder   "input_features" [1, 128, 3500] f32, "feature_length" [1] i32
//                    -> "hidden_states" [1, T, H] f32 (0.25 everywhere)
//   decoder          the cache-external interface with caches and masks of type C
//                    (v2: "attention_mask" [1, 1, 1, 108]; v1: [1, 1, 1, 1 ... 108]):
//                    "logits" [1, 16384] (f32 or f16) is the one-hot vector of the next token:
//                    after the prompt's last token (13) it is 100 + v / 100, v the number of
//                    unmasked positions of "cross_attention_mask"; after any other token t it
//                    is next[t] (3, the end token, for a token without one). Every
//                    "k_cache_<i>_out" / "v_cache_<i>_out" is its input.
//   vocab.json       ids 0 ... 4 specials, the prompt's controls as "<|…|>", 13764 "▁",
//                    100 ... 199 "▁w<id>", 200 "<0xE2>", 201 "<0x82>", 202 "<0xAC>",
//                    203 "<0xZZ>", 204 "ok"
//
// A full 35 s window (438 valid positions) starts with 104, a 10 s one (126) with 101.
#include "platform/ml/MLMultiArray.h"

#include <filesystem>
#include <map>
#include <string>

namespace kelvane::cohere_oracle {

inline constexpr int vocabSize = 16384;

struct EncoderOptions {
    int frames = 438; // T
    int hidden = 8;   // H
};

struct DecoderOptions {
    bool staticSelfMask = true; // v2; false: v1's growing mask
    tolvek::ml::MLMultiArrayDataType cacheType = tolvek::ml::MLMultiArrayDataType::float16;
    bool halfLogits = false;
    bool withCaches = true;  // false: no "k_cache_0" (not cache-external)
    int frames = 438;        // T
    int hidden = 8;          // H
    std::map<int, int> next; // token -> following token
};

void writeEncoder(const std::filesystem::path& bundle, const EncoderOptions& options = {});
void writeDecoder(const std::filesystem::path& bundle, const DecoderOptions& options = {});
std::string vocabularyJson();

// "cohere_encoder.mlmodelc", the variant's decoder and "vocab.json" in `folder` (created).
void writeModelFolder(const std::filesystem::path& folder, const EncoderOptions& encoder = {}, const DecoderOptions& decoder = {});

} // namespace kelvane::cohere_oracle
