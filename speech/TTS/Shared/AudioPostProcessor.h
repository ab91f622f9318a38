#pragma once

#include <vector>

namespace kelvane::AudioPostProcessor {

// Filters for synthesized speech, in place on one channel of 32-bit float samples, in
// 32-bit float arithmetic. Frequencies and the sample rate in hertz. Callable from any
// thread on the caller's own samples.

// The chain: an 80 Hz rumble high-pass always; a 6 kHz de-esser cutting by `deEssAmount`
// decibels when that is below zero; a 10 kHz smoothing low-pass when `smoothing` is set.
void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing);

// First-order high-pass; the first sample is kept. Fewer than two samples stay as they are.
void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);

// Second-order high shelf (shelf quality 0.707) moving the band above `cutoffHz` by
// `reductionDb` decibels (negative lowers it). Fewer than three samples stay as they are.
void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);

// First-order low-pass; the first sample is kept. Fewer than two samples stay as they are.
void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);

} // namespace kelvane::AudioPostProcessor
