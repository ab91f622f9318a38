#pragma once

// Options of other model families that decide which of their files the catalogue names.
// The families' engines own these choices; the catalogue only maps them to file names.

namespace kelvane {

// Encoder weights of the unified streaming/offline Parakeet model.
enum class UnifiedEncoderPrecision { int8, fp16 };

// Encoder and decoder weights of the Canary model.
enum class CanaryPrecision { int4, fp16, int8 };

// Weights of the PocketTTS flow model.
enum class PocketTtsPrecision { fp16, int8 };

// Where the PocketTTS stages run, which decides the model files they need.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

} // namespace kelvane
