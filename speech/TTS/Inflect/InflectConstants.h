#pragma once

#include "speech/TTS/Inflect/InflectVariant.h"

#include <array>
#include <cstdint>

namespace kelvane::InflectConstants {

inline constexpr std::int64_t maxFrames = 2048;    // the largest total a synthesis may predict
inline constexpr std::int64_t sampleRate = 24000;  // Hz
inline constexpr std::int64_t hopLength = 256;     // audio samples per frame
inline constexpr std::int64_t encoderTokens = 512; // fixed token length of the encoder input
// Frame lengths with a synthesizer model, ascending; nothing between 1024 and 2048.
inline constexpr std::array<std::int64_t, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
inline constexpr int maxPhonemeChunkChars = 240; // characters per synthesized chunk
inline constexpr float defaultNoiseScale = 0.667f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr double edgeFadeMs = 5.0; // fade at both ends of each chunk, milliseconds

// Latent channels of the variant's models: 192 for micro, 128 for nano.
constexpr std::int64_t interChannels(InflectVariant variant) { return variant == InflectVariant::micro ? 192 : 128; }

} // namespace kelvane::InflectConstants
