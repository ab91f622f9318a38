/*
 * Filters speech samples in place with recursive filters, each needing its earlier outputs, so
 * samples are walked front to back. The chain runs the high-pass, then the optional shelf, then
 * the optional low-pass, each on the previous one's result. No filter state outlives a call, so a
 * signal split over two calls starts afresh at the join.
 */
#include "speech/TTS/Shared/AudioPostProcessor.h"

#include <cmath>

namespace kelvane::AudioPostProcessor {

namespace {

constexpr float twoPi = 6.2831855f;

} // namespace

void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing) {
    removeRumble(samples, sampleRate, 80.0f);
    if (deEssAmount < 0.0f) deEss(samples, sampleRate, 6000.0f, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    // Close to 1 for a low cutoff: 80 Hz at 24000 Hz gives about 0.979.
    const float alpha = rc / (rc + dt);
    // The output before the first step counts as silence, not as the kept first sample.
    float previousInput = samples[0];
    float previousOutput = 0.0f;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float input = samples[i];
        const float output = alpha * (previousOutput + input - previousInput);
        samples[i] = output;
        // The next step needs the unfiltered input, which the buffer no longer holds.
        previousInput = input;
        previousOutput = output;
    }
}

void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float dt = 1.0f / sampleRate;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float alpha = dt / (dt + rc);
    // The previous element is already filtered, which makes this recursive. At 24000 Hz and a
    // 10000 Hz cutoff, alpha is about 0.72.
    for (std::size_t i = 1; i < samples.size(); ++i) samples[i] = (1.0f - alpha) * samples[i - 1] + alpha * samples[i];
}

void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    // Square root of the shelf's gain: -6 dB gives about 0.71, and the high band ends up near 0.5
    // while the lowest frequencies keep a gain of 1.
    const float a = std::pow(10.0f, reductionDb / 40.0f);
    const float w0 = twoPi * cutoffHz / sampleRate;
    const float cosW0 = std::cos(w0);
    const float alpha = std::sin(w0) / 1.414f;
    const float rootA = std::sqrt(a);
    const float b0 = a * ((a + 1) + (a - 1) * cosW0 + 2 * rootA * alpha);
    const float b1 = -2 * a * ((a - 1) + (a + 1) * cosW0);
    const float b2 = a * ((a + 1) + (a - 1) * cosW0 - 2 * rootA * alpha);
    const float a0 = (a + 1) - (a - 1) * cosW0 + 2 * rootA * alpha;
    const float a1 = 2 * ((a - 1) - (a + 1) * cosW0);
    const float a2 = (a + 1) - (a - 1) * cosW0 - 2 * rootA * alpha;
    const float nb0 = b0 / a0, nb1 = b1 / a0, nb2 = b2 / a0, na1 = a1 / a0, na2 = a2 / a0;
    float z1 = 0.0f, z2 = 0.0f;
    for (float& sample : samples) {
        const float x = sample;
        const float y = nb0 * x + z1;
        // Uses the old z2, so it must come before the update of z2.
        z1 = nb1 * x - na1 * y + z2;
        z2 = nb2 * x - na2 * y;
        sample = y;
    }
}

} // namespace kelvane::AudioPostProcessor
