/*
 * Checks that SpanEmbeddingExtractor cuts a span into windows of at most ten seconds, asks a
 * function for a vector per window and joins them into one of length 1, weighted by duration. The
 * first test supplies that function itself, so it can record the windows and return chosen
 * vectors. The second uses the diarizer's models on synthetic audio, where the end of the track
 * matters as well.
 */
#include "engine/Process/SpanEmbeddingExtractor.h"
#include "tests/speech/Diarizer/Offline/SyntheticModels.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tolvek::engine;

namespace {

std::vector<float> axis(std::size_t i) {
    std::vector<float> v(256, 0.0f);
    v[i] = 1.0f;
    return v;
}

} // namespace

TEST(SpanEmbeddingExtractor, AveragesTenSecondWindowsByDuration) {
    std::vector<std::pair<double, double>> windows;
    SpanEmbeddingExtractor extractor{[&](double start, double end) -> std::optional<std::vector<float>> {
        windows.emplace_back(start, end);
        // Each window gets an axis of its own, so the result shows the weight of every window
        // separately.
        return axis(windows.size() - 1);
    }};
    const auto v = extractor.embed(0.0, 10.5);
    EXPECT_EQ(windows, (std::vector<std::pair<double, double>>{{0.0, 10.0}, {10.0, 10.5}}));
    ASSERT_TRUE(v);
    // The windows last 10 s and 0.5 s, so the sum is (10, 0.5) and its length about 10.01; the
    // scaled values are about 0.999 and 0.050.
    const double norm = std::sqrt(100.0 + 0.25);
    EXPECT_NEAR((*v)[0], 10 / norm, 1e-6);
    EXPECT_NEAR((*v)[1], 0.5 / norm, 1e-6);

    // Clearing the list also starts the axes again from 0.
    windows.clear();
    EXPECT_TRUE(extractor.embed(5.0, 15.0));
    // A span of exactly ten seconds must not leave an empty second window behind.
    EXPECT_EQ(windows.size(), 1u);

    // Refused are a negative start, an empty span, a NaN end and an infinite one. The huge finite
    // span after the loop needs its own check: near 1e18 neighbouring doubles are 128 apart, so
    // adding 10 changes nothing and stepping by windows would never reach the end.
    for (auto [start, end] : {std::pair{-1.0, 4.0}, {3.0, 3.0}, {0.0, NAN}, {1e300, INFINITY}}) {
        EXPECT_FALSE(extractor.embed(start, end)) << start << " " << end;
    }
    // Far beyond any track a window step no longer moves; such a span gives none.
    EXPECT_FALSE(extractor.embed(1e18, 1e18 + 1e6));

    // One unusable window spoils the whole span.
    int calls = 0;
    SpanEmbeddingExtractor flaky{
        [&](double, double) -> std::optional<std::vector<float>> { return ++calls == 2 ? std::vector<float>(255, 1.0f) : axis(0); }};
    // The span gives the windows 0 to 10, 10 to 20 and 20 to 25, and the second returns 255 values
    // instead of 256.
    EXPECT_FALSE(flaky.embed(0, 25));
}

TEST(SpanEmbeddingExtractor, EmbedsSpansOfATrackWithTheDiarizerModels) {
    const auto samples = kelvane::testing::synthesizeMeeting({{0, 0.0, 100.0}}, 100.0);
    const auto extractor = SpanEmbeddingExtractor::production(samples, kelvane::testing::syntheticModels());
    const auto inside = extractor.embed(95.0, 100.5); // one window holding 5 s of samples
    ASSERT_TRUE(inside);
    double norm = 0;
    // Squares are summed in double, so rounding in the test stays far below the tolerance.
    for (float x : *inside) norm += static_cast<double>(x) * x;
    EXPECT_NEAR(norm, 1.0, 1e-5);
    // The windows are 95 to 105 and 105 to 106, while the audio stops at 100 s.
    EXPECT_FALSE(extractor.embed(95.0, 106.0)); // the second window starts after the track
    EXPECT_TRUE(extractor.embed(0.0, 3.0));
}
