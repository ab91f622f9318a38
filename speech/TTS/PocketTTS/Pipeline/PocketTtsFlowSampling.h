#pragma once

#include "platform/ml/MLModel.h"
#include "speech/TTS/PocketTTS/Pipeline/SeededRNG.h"

#include <vector>

namespace kelvane::PocketTtsSynthesizer {

// The Gaussian noise of one frame: 32 values, each from two fresh uniform draws (Box-Muller,
// cosine half only) scaled by √temperature. Advances `rng` by 64 draws plus any redraws of
// the bounded draw.
std::vector<float> drawFlowNoise(SeededRNG& rng, float temperature);

// One latent (32 values) from the flow LM's transformer output ([1, 1, 1024] or any array of
// at least 1024 values) and fresh noise, through the fused flow decoder ("transformer_out"
// [1, 1024] and "latent_init" [1, 32] in, "latent_final" [1, 32] out). Throws
// PocketTTSError::processingFailed for a missing or short output; prediction errors pass.
std::vector<float> flowDecode(const tolvek::ml::MLMultiArray& transformerOut, float temperature, const tolvek::ml::MLModel& model,
                              SeededRNG& rng);

} // namespace kelvane::PocketTtsSynthesizer
