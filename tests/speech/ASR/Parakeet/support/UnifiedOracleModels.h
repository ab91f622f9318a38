#pragma once

// Generated unified Parakeet model bundles for tests and benchmarks, with the real feature
// names and element types. The encoder is frame-local: encoder frame s is the mean of mel
// frames 8 s ... 8 s + 7, nothing else, so the same audio frames always encode alike.
//
//   encoder        "mel" [1, M, windowSamples / 160 + 1], "mel_length" [1] i32
//                  -> "encoder" [1, M, windowSamples / 1280], "encoder_length" [1] i32 =
//                     mel_length / 8
//   decoder        "targets" [1, 1] i32, "target_length" [1] i32, "h_in"/"c_in" [L, 1, H]
//                  -> "decoder" [1, H, 1] (the target in element 0), "h_out" = h_in + 1,
//                     "c_out" = c_in + 1
//   joint          "encoder_step" [1, M, 1], "decoder_step" [1, H, 1]
//                  -> "token_id" [1] i32 = code unless it is the last token or 0, else the
//                     blank, code being the loudest bin of the step; "token_prob" [1] =
//                     code / 256 (left out by the joint variant without it)
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"

#include <filesystem>

namespace kelvane::unified_oracle {

// The model's blank as every preset has it.
inline constexpr int blankToken = 1024;

// The token the joint answers for the loudest bin `code` after token `last`.
int answer(int code, int last);

// Encoder bundle for windows of `windowSamples` samples.
void writeEncoder(const std::filesystem::path& bundle, const UnifiedConfig& config, int windowSamples);
void writeDecoder(const std::filesystem::path& bundle, const UnifiedConfig& config);
void writeJoint(const std::filesystem::path& bundle, const UnifiedConfig& config, bool withProb = true);

} // namespace kelvane::unified_oracle
