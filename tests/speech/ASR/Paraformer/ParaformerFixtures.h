#pragma once

// Generated Paraformer model folders whose transcripts a test can work out by hand. A
// feature frame is 560 samples (FramePreprocessor.h); in frame t, value 0 is the frame's
// alpha and value 1 + id is the weight it gives token id:
//   encoder    "speech" [1, B, 560], B of 128, 256, 512 -> "enc_out" [1, B, 512]: the first
//              512 values of each frame
//   CifAlphas  "enc_out" -> "alphas" [1, B]: value 0 of each row
//   decoder    "ac" [1, 128, 512] (and "enc", "elen", "tn") -> "logits" [1, 128, 24]: values
//              1 ... 24 of each embedding, so an embedding's best id is the token its frames
//              weigh most
// Vocabulary (array form): ids 0 ... 19, see vocabularyPieces().

#include "speech/ASR/Paraformer/ParaformerModels.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::paraformer_fixture {

inline constexpr int logitWidth = 24;

const std::vector<std::string>& vocabularyPieces();

void writeEncoder(const std::filesystem::path& bundle);
void writeCifAlphas(const std::filesystem::path& bundle);
void writeDecoder(const std::filesystem::path& bundle);
// The decoder as a package ("<Name>.mlpackage").
void writeDecoderPackage(const std::filesystem::path& package);

// Every file the precision needs, in `folder` (created).
void writeModelFolder(const std::filesystem::path& folder, ParaformerPrecision precision = ParaformerPrecision::fp16);

// One feature frame with the given alpha that votes for `id` (none when negative).
std::vector<float> frame(float alpha, int id);
// One frame per id, each with alpha 1, so every frame fires one token of its id.
std::vector<float> audioOfTokens(const std::vector<int>& ids);

} // namespace kelvane::paraformer_fixture
