#pragma once

#include <cstdint>
#include <vector>

// The fixed numbers of the StyleTTS2 engine: audio rate, token buckets, the reference mel,
// the diffusion schedule, the style split and the output trim.
namespace kelvane::StyleTTS2Constants {

inline constexpr int sampleRate = 24000;     // Hz, output and reference audio
inline constexpr int hopSamples = 300;       // samples per acoustic frame
inline constexpr int tailTrimSamples = 50;   // dropped from the end of every waveform
inline constexpr int defaultBertTokens = 57; // token axis of the base BERT and sampler models

// Token axes of the bucket models, ascending: 64, 128, 256.
const std::vector<int>& bucketTokenSizes();
// The largest phoneme chunk in characters: the largest bucket minus 1, at least 63 (255).
int maxPhonemeChunkChars();

inline constexpr int melFilterSampleRate = 16000; // Hz the mel filter bank is laid out for
inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
inline constexpr float melLogEpsilon = 0.00001f;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;

inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;

inline constexpr float defaultAlpha = 0.3f; // weight of the predicted acoustic style
inline constexpr float defaultBeta = 0.7f;  // weight of the predicted prosodic style
inline constexpr int styleDim = 256;        // values of a style vector
inline constexpr int refSplit = 128;        // acoustic half first, prosodic half second
inline constexpr bool applyHifiganAsrShift = true;

// The most bytes any one array sized by the number of acoustic frames may take (the
// alignment matrix, the expanded features, the decoder input): 256 MiB. Durations whose
// total would need more are refused before anything is allocated.
inline constexpr std::int64_t maxFrameArrayBytes = std::int64_t{256} * 1024 * 1024;

} // namespace kelvane::StyleTTS2Constants
