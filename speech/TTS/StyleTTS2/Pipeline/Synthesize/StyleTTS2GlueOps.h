#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <string>
#include <vector>

// The array steps between the StyleTTS2 model stages. Flat float arrays are row-major in
// the shape named beside them. Arguments that do not match the stated shapes are refused
// with StyleTTS2Error (invalidTensorShape) before anything is read or allocated.
namespace kelvane::StyleTTS2GlueOps {

// Frames per token from duration logits [1, T, K] (read through the array's strides):
// the sum over K of the sigmoids, rounded half away from zero, at least 1.
std::vector<std::int64_t> roundDurations(const tolvek::ml::MLMultiArray& logits);

struct Alignment {
    std::vector<float> matrix; // [N, totalFrames], row i is 1 over the frames of token i
    std::int64_t totalFrames = 0;
};
// Refuses negative durations, and totals whose matrix would exceed the frame-array cap.
Alignment buildAlignmentMatrix(const std::vector<std::int64_t>& durations);

// features [channels, realN] x alignment [realN, totalFrames] -> [channels, totalFrames].
std::vector<float> matmulAligned(const std::vector<float>& features, std::int64_t channels, std::int64_t realN,
                                 const std::vector<float>& alignment, std::int64_t totalFrames);

// [rows, cols] -> [cols, rows].
std::vector<float> transposeLast2D(const std::vector<float>& x, std::int64_t rows, std::int64_t cols);

// [channels, frames] with every channel delayed by one frame, its first frame repeated.
std::vector<float> hifiganShift(const std::vector<float>& x, std::int64_t channels, std::int64_t frames);

struct BlendedStyle {
    std::vector<float> ref128; // acoustic half: alpha x predicted + (1 - alpha) x reference
    std::vector<float> s128;   // prosodic half: beta x predicted + (1 - beta) x reference
};
// Both vectors must hold 256 values.
BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha, float beta);

// Refuses (StyleTTS2Error naming `stage`) a [rows, cols] float array sized by the frame count
// that would not fit 64 bits or would exceed StyleTTS2Constants::maxFrameArrayBytes.
void requireFrameArray(const std::string& stage, std::int64_t rows, std::int64_t cols);

} // namespace kelvane::StyleTTS2GlueOps
