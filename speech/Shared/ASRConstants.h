#pragma once

#include <array>
#include <string_view>

// The fixed numbers of the Parakeet recognizer family.
namespace kelvane::ASRConstants {

inline constexpr int sampleRate = 16000;           // Hz
inline constexpr double maxDurationSeconds = 15.0; // seconds
inline constexpr int maxModelSamples = 240000;     // the recognizer's window: 15 s at 16 kHz
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int melHopSize = 160; // samples
inline constexpr int encoderSubsampling = 8;
inline constexpr int samplesPerEncoderFrame = 1280; // 160 x 8
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr int encoderHiddenSize = 1024;
inline constexpr int decoderHiddenSize = 640;
inline constexpr int standardOverlapFrames = 25;
inline constexpr int duplicateFrameTolerance = 25;
inline constexpr double highWERThreshold = 0.15;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
inline constexpr std::string_view sentencePieceWordBoundary = "\u2581"; // word-start mark of the pieces
inline constexpr std::array<int, 3> punctuationTokens = {7883, 7952, 7948};

// Encoder frames covering `samples`: ceil(samples / 1280).
int calculateEncoderFrames(int samples);
// The shortest audio the recognizer takes at `sampleRate`: 0.3 s, truncated.
int minimumRequiredSamples(int sampleRate);

} // namespace kelvane::ASRConstants
