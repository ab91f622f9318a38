#include "platform/dsp/Fft.h"
#include "platform/dsp/VectorOps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using tolvek::dsp::RealFft;

namespace {

std::vector<float> signal(std::size_t n, double seed) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(seed * (i + 1)) + 0.3 * std::cos(3.1 * i));
    return x;
}

} // namespace

TEST(RealFft, MatchesTheUnscaledDftForAnyLength) {
    for (std::size_t n : {1u, 2u, 7u, 64u, 400u, 512u}) {
        RealFft fft(n);
        ASSERT_EQ(fft.binCount(), n / 2 + 1);
        const auto x = signal(n, 0.37);
        std::vector<float> re(fft.binCount()), im(fft.binCount()), power(fft.binCount());
        fft.forward(x.data(), re.data(), im.data());
        fft.power(x.data(), power.data());
        for (std::size_t k = 0; k < fft.binCount(); ++k) {
            double r = 0, i = 0;
            for (std::size_t t = 0; t < n; ++t) {
                const double angle = 2 * M_PI * static_cast<double>((k * t) % n) / static_cast<double>(n);
                r += x[t] * std::cos(angle);
                i -= x[t] * std::sin(angle);
            }
            const double tolerance = 1e-4 * static_cast<double>(n);
            ASSERT_NEAR(re[k], r, tolerance) << n << " bin " << k;
            ASSERT_NEAR(im[k], i, tolerance) << n << " bin " << k;
            ASSERT_NEAR(power[k], r * r + i * i, tolerance * (std::fabs(r) + std::fabs(i) + 1)) << n << " bin " << k;
        }
    }
    EXPECT_THROW(RealFft(0), std::invalid_argument);
}

TEST(RealFft, InstancesOnManyThreadsShareOnePlan) {
    const auto x = signal(512, 0.11);
    std::vector<float> expected(257);
    RealFft(512).power(x.data(), expected.data());
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                RealFft fft(512);
                std::vector<float> power(257);
                fft.power(x.data(), power.data());
                mismatches[t] += power != expected;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(VectorOps, Helpers) {
    const float a[] = {1, -2, 3, NAN}, b[] = {4, 5, 6, 7};
    float out[3];
    tolvek::dsp::multiply(a, b, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{4, -10, 18}));
    tolvek::dsp::multiplyScalarAdd(a, -0.5f, b, out, 3);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{3.5f, 6, 4.5f}));
    EXPECT_EQ(tolvek::dsp::dot(a, b, 3), 12.0f);
    EXPECT_EQ(tolvek::dsp::maxMagnitude(a, 4), 3.0f);
    EXPECT_EQ(tolvek::dsp::maxMagnitude(a, 0), 0.0f);
}
