#pragma once

// Generated Canary model folders whose transcripts a test can work out by hand:
//
//   Preprocessor   "audio_signal" [1, 240000] f32, "audio_length" [1] i32
//                  -> "processed" [1, 4, 16] (the first 64 samples), "processed_length" [1] i32
//                     = audio_length / 160
//   Encoder<sfx>   "features" [1, 4, 16], "features_length" [1] i32
//                  -> "encoder" [1, 1024, frames] f32 (0.5 everywhere; rows padded to 16 on
//                     request), "encoder_length" [1] i32 = features_length / 8
//   Decoder<sfx>   "input_ids" [1, L] i32, "decoder_mask" [1, L], "encoder_embeddings"
//                  [1, 188, 1024], "encoder_mask" [1, 188] -> "decoder" [1, L, 1024]: position p
//                  is the one-hot vector of input_ids[p] mod 1024
//   Projection     "hidden" [1, 1024] -> "logits" [1, 64] (f32, f16 or i32): hidden × W, W
//                  row t the one-hot vector of next[t] (eos 3 for a token without one)
//   vocab.json     ids 0 ... 63: "<unk>", "<|startoftranscript|>", "<pad>", "<|endoftext|>",
//                  "<|en|>" (4 ... 19 likewise "<|…|>"), 20 "▁Hello", 21 "▁world", 22 "<|en|>",
//                  23 "!", 24 ... 63 "▁w<id>"
//
// So a window decodes the chain next[last prompt token], next[next[...]], ... up to eos.
#include "speech/Shared/Download/ModelFamilyOptions.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelvane::canary_oracle {

inline constexpr int logitCount = 64;

struct Options {
    enum class Logits { float32, float16, int32 };
    int sequenceLength = 128;       // L of the decoder
    int encoderFrames = 188;        // frames of "encoder"
    bool paddedEncoderRows = false; // "encoder" returned with rows padded to 16
    Logits logits = Logits::float32;
    std::map<int, int> next{{13, 20}, {20, 21}, {21, 22}, {22, 23}}; // token -> following token
};

// The prompt whose last token is 13, as the English prompt's.
std::vector<std::int32_t> prompt();

void writePreprocessor(const std::filesystem::path& bundle);
void writeEncoder(const std::filesystem::path& bundle, const Options& options = {});
// The same encoder as a package ("<Name>.mlpackage").
void writeEncoderPackage(const std::filesystem::path& package, const Options& options = {});
void writeDecoder(const std::filesystem::path& bundle, const Options& options = {});
void writeProjection(const std::filesystem::path& bundle, const Options& options = {});
std::string vocabularyJson();

// Every file the precision needs, in `folder` (created).
void writeModelFolder(const std::filesystem::path& folder, CanaryPrecision precision = CanaryPrecision::int4,
                      const Options& options = {});

} // namespace kelvane::canary_oracle
