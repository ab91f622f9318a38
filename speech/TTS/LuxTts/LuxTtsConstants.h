#pragma once

#include <array>
#include <cstdint>

namespace kelvane::LuxTtsConstants {

// Several of these are fixed input shapes of the models (token bucket, frame bucket,
// vocoder buckets) and must match them.
inline constexpr int melSampleRate = 24000;    // Hz: prompt audio and mel features
inline constexpr int outputSampleRate = 48000; // Hz: synthesized samples
inline constexpr int nFFT = 1024;              // window and DFT length of the mel extractor
inline constexpr int hopLength = 256;          // mel hop, 24 kHz samples
inline constexpr int nMels = 100;              // mel bands
inline constexpr float logMelFloor = 1e-7f;    // floor before the logarithm
inline constexpr float featScale = 0.1f;       // prompt features scale before the decoder
inline constexpr int maxTokens = 256;          // text encoder slots, one of them the pad slot
inline constexpr int maxFrames = 1024;         // decoder frames
inline constexpr int featDim = 100;            // width of a feature frame and a token embedding
inline constexpr int numSteps = 4;             // flow-matching steps
inline constexpr double tShift = 0.5;          // shift of the time schedule
inline constexpr float guidanceScale = 3.0f;   // classifier-free guidance handed to the decoder
inline constexpr float defaultSpeed = 1.0f;
inline constexpr float targetRms = 0.1f;                         // quieter prompts are raised to this RMS
inline constexpr double maxPromptSeconds = 5.0;                  // seconds of prompt kept
inline constexpr std::array<int, 2> vocoderBuckets = {282, 555}; // frames, tried in this order
inline constexpr int hop48k = 512;                               // output samples per feature frame
inline constexpr std::uint64_t defaultSeed = 42;

} // namespace kelvane::LuxTtsConstants
