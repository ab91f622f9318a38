/*
 * Checks the speech post-processing chain against reference filters written here in double
 * precision. The main test sends one sweep through both paths, rumble removal first, then the
 * shelf, then smoothing, and bounds the largest sample difference. The other tests pin single
 * filters with steps, impulses, constants and very short inputs, whose results can be worked out
 * by hand. The filters change the passed vector in place, so the main test copies the input for
 * each case.
 */
#include "speech/TTS/Shared/AudioPostProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace kelvane;

namespace {

constexpr float rate = 24000.0f;

// A logarithmic sweep from 20 Hz to 11 kHz, one second at 24 kHz, at half scale.
std::vector<float> sweep() {
    std::vector<float> samples(24000);
    const double f0 = 20.0, f1 = 11000.0, seconds = 1.0;
    const double k = std::log(f1 / f0) / seconds;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // The phase is the integral of the frequency f0 * exp(k * t), not frequency times time.
        // With k = ln(550), about 6.31, the frequency reaches 11 kHz at t = 1, and the - 1.0
        // starts the phase at zero.
        samples[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * f0 * (std::exp(k * t) - 1.0) / k));
    }
    return samples;
}

// The same three filters in double precision.
std::vector<double> highPass(const std::vector<double>& x, double cutoff) {
    std::vector<double> y(x);
    const double rc = 1.0 / (2.0 * M_PI * cutoff), dt = 1.0 / rate, alpha = rc / (rc + dt);
    // Starts at zero although y[0] is x[0]: a constant 0.25 then gives 0.25 followed by exact
    // zeros. Seeding it with y[0] would leave a decaying tail.
    double previous = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        y[i] = alpha * (previous + x[i] - x[i - 1]);
        previous = y[i];
    }
    return y;
}

std::vector<double> lowPass(const std::vector<double>& x, double cutoff) {
    std::vector<double> y(x);
    const double rc = 1.0 / (2.0 * M_PI * cutoff), dt = 1.0 / rate, alpha = dt / (dt + rc);
    for (std::size_t i = 1; i < x.size(); ++i) y[i] = (1.0 - alpha) * y[i - 1] + alpha * x[i];
    return y;
}

std::vector<double> highShelf(const std::vector<double>& x, double cutoff, double gainDb) {
    const double a = std::pow(10.0, gainDb / 40.0), w0 = 2.0 * M_PI * cutoff / rate;
    const double c = std::cos(w0), alpha = std::sin(w0) / 1.414, r = std::sqrt(a);
    const double a0 = (a + 1) - (a - 1) * c + 2 * r * alpha;
    const double b0 = a * ((a + 1) + (a - 1) * c + 2 * r * alpha) / a0;
    const double b1 = -2 * a * ((a - 1) + (a + 1) * c) / a0;
    const double b2 = a * ((a + 1) + (a - 1) * c - 2 * r * alpha) / a0;
    const double a1 = 2 * ((a - 1) - (a + 1) * c) / a0;
    const double a2 = ((a + 1) - (a - 1) * c - 2 * r * alpha) / a0;
    std::vector<double> y(x.size());
    double z1 = 0, z2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] = b0 * x[i] + z1;
        // z1 takes the z2 of the previous sample, so it must be updated before z2.
        z1 = b1 * x[i] - a1 * y[i] + z2;
        z2 = b2 * x[i] - a2 * y[i];
    }
    return y;
}

double largestDifference(const std::vector<float>& a, const std::vector<double>& b) {
    double largest = 0;
    // b must be at least as long as a, whose length sets the loop.
    for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(static_cast<double>(a[i]) - b[i]));
    return largest;
}

} // namespace

TEST(AudioPostProcessor, ChainMatchesADoublePrecisionReferenceOnASweep) {
    const std::vector<float> input = sweep();
    // The reference starts from the already rounded float samples, so rounding in the sweep does
    // not count as a filter error.
    const std::vector<double> x(input.begin(), input.end());
    const struct {
        float deEssAmount;
        bool smoothing;
    } cases[] = {{0.0f, false}, {-3.0f, false}, {-6.0f, true}, {0.0f, true}, {2.0f, false}};
    for (const auto& c : cases) {
        std::vector<double> expected = highPass(x, 80.0);
        // Only a negative amount brings in the shelf, so the 2.0 case expects the same output as
        // 0.0 without smoothing.
        if (c.deEssAmount < 0) expected = highShelf(expected, 6000.0, c.deEssAmount);
        if (c.smoothing) expected = lowPass(expected, 10000.0);
        std::vector<float> samples = input;
        AudioPostProcessor::applyTtsPostProcessing(samples, rate, c.deEssAmount, c.smoothing);
        EXPECT_LT(largestDifference(samples, expected), 1e-6) << c.deEssAmount << " " << c.smoothing;
    }
}

TEST(AudioPostProcessor, FilterCoefficientsAtTwentyFourKilohertz) {
    // A unit step after silence shows each filter's first coefficient.
    std::vector<float> step = {0.0f, 1.0f, 1.0f};
    AudioPostProcessor::removeRumble(step, rate, 80.0f);
    EXPECT_NEAR(step[1], 0.97949f, 1e-5f); // alpha of the rumble filter
    step = {0.0f, 1.0f};
    AudioPostProcessor::smoothHighFrequencies(step, rate, 10000.0f);
    EXPECT_NEAR(step[1], 0.72360f, 1e-5f);
    std::vector<float> impulse = {1.0f, 0.0f, 0.0f};
    AudioPostProcessor::deEss(impulse, rate, 6000.0f, -6.0f);
    EXPECT_NEAR(impulse[0], 0.70795f, 1e-5f); // b0 / a0 = A when w0 is a quarter turn
}

TEST(AudioPostProcessor, ShortInputsAndConstantSignals) {
    std::vector<float> constant(8, 0.25f);
    AudioPostProcessor::removeRumble(constant, rate, 80.0f);
    EXPECT_EQ(constant[0], 0.25f);
    for (std::size_t i = 1; i < constant.size(); ++i) EXPECT_EQ(constant[i], 0.0f);

    std::vector<float> one = {0.5f}, two = {0.5f, -0.5f};
    AudioPostProcessor::removeRumble(one, rate, 80.0f);
    AudioPostProcessor::smoothHighFrequencies(one, rate, 10000.0f);
    // Two samples are too few for this filter and come back unchanged; filtering would have scaled
    // the first 0.5 to about 0.354.
    AudioPostProcessor::deEss(two, rate, 6000.0f, -6.0f);
    EXPECT_EQ(one, std::vector<float>{0.5f});
    EXPECT_EQ(two, (std::vector<float>{0.5f, -0.5f}));
    std::vector<float> none;
    AudioPostProcessor::applyTtsPostProcessing(none, rate, -3.0f, true);
    EXPECT_TRUE(none.empty());
}
