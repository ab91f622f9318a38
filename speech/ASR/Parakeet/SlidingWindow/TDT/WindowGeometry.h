#pragma once

#include "speech/Shared/ASRConstants.h"

#include <cstdint>

// The recognizer's window and encoder frame in samples, 64-bit: sample positions in a long
// recording multiplied by them must not overflow.
namespace kelvane::tdt {

inline constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
inline constexpr std::int64_t windowSamples = ASRConstants::maxModelSamples;

} // namespace kelvane::tdt
