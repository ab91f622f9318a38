#include "speech/ASR/Paraformer/ParaformerTimestamps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace kelvane;

namespace {

using Segments = std::vector<TimestampedSegment>;

std::string describe(const Segments& segments) {
    std::string text;
    for (const auto& s : segments)
        text += "[" + std::to_string(s.startTime) + ", " + std::to_string(s.endTime) + ") '" + s.text + "' ";
    return text;
}

void expectSegments(const Segments& actual, const Segments& expected, const std::string& label) {
    ASSERT_EQ(actual.size(), expected.size()) << label << ": " << describe(actual);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].text, expected[i].text) << label << " segment " << i;
        EXPECT_NEAR(actual[i].startTime, expected[i].startTime, 1e-9) << label << " segment " << i;
        EXPECT_NEAR(actual[i].endTime, expected[i].endTime, 1e-9) << label << " segment " << i;
    }
}

// 16 kHz samples: silence, with a 440 Hz tone of amplitude 0.5 over each [start, end) in seconds.
std::vector<float> bursts(double seconds, const std::vector<std::pair<double, double>>& spans) {
    std::vector<float> audio(static_cast<std::size_t>(seconds * 16000), 0.0f);
    for (const auto& [start, end] : spans)
        for (auto i = static_cast<std::size_t>(start * 16000); i < static_cast<std::size_t>(end * 16000); ++i)
            audio[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
    return audio;
}

} // namespace

TEST(ParaformerTimestampsTest, FireIndicesTakeOneOffTheSumAtEachFire) {
    EXPECT_EQ(ParaformerTimestamps::cifWoHiddenFireIndices({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.45f}, 0.9999f),
              (std::vector<int>{1, 3, 5}));
    // One index fires once even when its value would cover two.
    EXPECT_EQ(ParaformerTimestamps::cifWoHiddenFireIndices({2.5f, 0.0f, 0.0f}, 0.9999f), (std::vector<int>{0, 1}));
    EXPECT_EQ(ParaformerTimestamps::cifWoHiddenFireIndices({}, 0.9999f), std::vector<int>{});
}

TEST(ParaformerTimestampsTest, EnvelopeHopAndBlocks) {
    // 160 samples a block; the incomplete last block is dropped.
    std::vector<float> audio(400, 0.0f);
    std::fill(audio.begin(), audio.begin() + 160, 0.5f);
    for (std::size_t i = 160; i < 320; ++i) audio[i] = (i % 2) ? 0.3f : -0.3f;
    const std::vector<float> envelope = ParaformerTimestamps::energyEnvelope(audio, 16000, 0.01);
    ASSERT_EQ(envelope.size(), 2u);
    EXPECT_NEAR(envelope[0], 0.5f, 1e-6f);
    EXPECT_NEAR(envelope[1], 0.3f, 1e-6f);
    // A hop as long as the recording, or longer, gives nothing.
    EXPECT_TRUE(ParaformerTimestamps::energyEnvelope(std::vector<float>(160, 1.0f), 16000, 0.01).empty());
    EXPECT_EQ(ParaformerTimestamps::energyEnvelope(std::vector<float>(161, 1.0f), 16000, 0.01).size(), 1u);
    // A hop below one sample counts as one.
    EXPECT_EQ(ParaformerTimestamps::energyEnvelope(std::vector<float>(5, 1.0f), 16000, 0.00001).size(), 5u);
}

TEST(ParaformerTimestampsTest, SmoothingAndPercentile) {
    const float a = 1, b = 2, c = 4, d = 8, e = 16;
    const std::vector<float> smoothed = ParaformerTimestamps::smooth({a, b, c, d, e}, 3);
    const std::vector<float> expected{(a + b) / 2, (a + b + c) / 3, (b + c + d) / 3, (c + d + e) / 3, (d + e) / 2};
    ASSERT_EQ(smoothed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(smoothed[i], expected[i]) << i;
    EXPECT_EQ(ParaformerTimestamps::smooth({a, b, c}, 3), (std::vector<float>{a, b, c})) << "window not shorter than the values";
    EXPECT_EQ(ParaformerTimestamps::smooth({a, b, c, d}, 1), (std::vector<float>{a, b, c, d}));

    struct Case {
        std::vector<float> values;
        float q;
        float expected;
    };
    const Case cases[] = {{{1, 2, 3, 4}, 0.5f, 2}, {{4, 3, 2, 1}, 0.5f, 2}, {{}, 0.5f, 0},           {{7}, 0.9f, 7},
                          {{1, 2, 3, 4}, 1.0f, 4}, {{1, 2, 3, 4}, 0.1f, 1}, {{1, 2, 3, 4}, 2.0f, 4}, {{1, 2, 3, 4}, -1.0f, 1}};
    for (const Case& c : cases) EXPECT_EQ(ParaformerTimestamps::percentile(c.values, c.q), c.expected) << c.q;
}

TEST(ParaformerTimestampsTest, PlacementWithoutVoicedAudio) {
    const std::vector<float> silence(16000, 0.0f); // 1 s
    struct Case {
        const char* label;
        std::vector<std::string> tokens;
        std::vector<float> alphas;
        std::vector<float> audio;
        Segments expected;
    };
    const Case cases[] = {
        {"no tokens", {}, {1.0f, 1.0f}, silence, {}},
        // No fire: every step is scaled by 2 / 0.45, and only the last step (2.0) fires.
        {"one token, alphas 0", {"a"}, {0.0f, 0.0f}, silence, {}},
        // Fires 1, 3, 5 are one too many: rescaled by 2 / 3.45 they fire at steps 3 and 6.
        // The one token lasts max(0.6 typical, 0.4) from 0.06 s, laid from 0.
        {"rescaled", {"a"}, {0.5f, 0.5f}, silence, {{0.0, 0.6, "a"}}},
        // Two tokens end to end: the gap to the next fire, then the last one's duration.
        {"laid end to end", {"x", "y"}, {1.0f / 3, 1.0f / 3, 0.0f, 0.0f, 0.0f, 0.5f}, silence, {{0.0, 0.1, "x"}, {0.1, 0.5, "y"}}},
        // 160 samples or fewer give no envelope: the same placement, ends capped at F.
        {"no envelope",
         {"x", "y"},
         {1.0f / 3, 1.0f / 3, 0.0f, 0.0f, 0.0f, 0.5f},
         std::vector<float>(160, 0.9f),
         {{0.0, 0.01, "x"}, {0.01, 0.01, "y"}}},
    };
    for (const Case& c : cases) expectSegments(ParaformerTimestamps::align(c.tokens, c.alphas, c.audio), c.expected, c.label);
}

TEST(ParaformerTimestampsTest, PiecesAreMergedAndWordMarksDropped) {
    const std::vector<float> silence(32000, 0.0f); // 2 s
    // Five frames of 1/3 fire at steps 2, 5, 8, 11 and 14, 0.06 s apart: five fires for
    // four tokens, no rescaling.
    const std::vector<float> alphas(5, 1.0f / 3);
    const auto align = [&](std::vector<std::string> tokens) { return ParaformerTimestamps::align(tokens, alphas, silence); };
    const Segments merged = align({"\u2581wor@@", "ld", "\u2581", "\u2581ok"});
    ASSERT_EQ(merged.size(), 2u) << describe(merged);
    EXPECT_EQ(merged[0].text, "world");
    EXPECT_EQ(merged[1].text, "ok") << "a piece that is only the word mark gives no segment";
    const Segments steps = align({"a", "b", "c", "d"});
    ASSERT_EQ(steps.size(), 4u) << describe(steps);
    EXPECT_DOUBLE_EQ(merged[0].startTime, steps[0].startTime) << "a merged word starts at its first piece";
    EXPECT_DOUBLE_EQ(merged[0].endTime, steps[1].endTime) << "and ends at its last";
    EXPECT_DOUBLE_EQ(merged[1].endTime, steps[3].endTime);

    // A marker on the last piece is only dropped; a marker joins across a word mark.
    const Segments last = align({"a", "b", "c", "tail@@"});
    ASSERT_EQ(last.size(), 4u);
    EXPECT_EQ(last[3].text, "tail");
    const Segments chained = align({"a@@", "b@@", "\u2581c", "d"});
    ASSERT_EQ(chained.size(), 2u) << describe(chained);
    EXPECT_EQ(chained[0].text, "abc");
    EXPECT_DOUBLE_EQ(chained[0].endTime, steps[2].endTime);
}

TEST(ParaformerTimestampsTest, TokensSnapToTheNearestVoicedRun) {
    // Two bursts of tone; the tokens fire at 0.34 s and 0.74 s (after rescaling).
    const std::vector<float> audio = bursts(1.0, {{0.2, 0.4}, {0.6, 0.8}});
    std::vector<float> alphas(16, 0.0f);
    alphas[5] = 1.0f / 3;
    alphas[12] = 1.0f / 3;
    const Segments segments = ParaformerTimestamps::align({"\u2581one", "\u2581two"}, alphas, audio);
    ASSERT_EQ(segments.size(), 2u) << describe(segments);
    const std::pair<double, double> spans[] = {{0.2, 0.4}, {0.6, 0.8}};
    for (std::size_t i = 0; i < 2; ++i) {
        // The moving average reaches one envelope frame (10 ms) out of the burst.
        EXPECT_GE(segments[i].startTime, spans[i].first - 0.011) << describe(segments);
        EXPECT_LE(segments[i].endTime, spans[i].second + 0.011) << describe(segments);
        EXPECT_GT(segments[i].endTime - segments[i].startTime, 0.15) << describe(segments);
    }
    EXPECT_EQ(segments[0].text, "one");
    EXPECT_EQ(segments[1].text, "two");
}

TEST(ParaformerTimestampsTest, EquallyDistantRunsGoToTheEarlier) {
    // Smoothed, the bursts are voiced over envelope frames 9-19 and 49-59: first + last
    // frame 28 and 108, both 40 away from 2 x 34 for a token firing at 0.34 s.
    const std::vector<float> audio = bursts(1.0, {{0.105, 0.185}, {0.505, 0.585}});
    std::vector<float> alphas(16, 0.0f);
    alphas[5] = 1.0f / 3;
    alphas[12] = 1.0f / 3;
    const Segments segments = ParaformerTimestamps::align({"a", "b"}, alphas, audio);
    ASSERT_FALSE(segments.empty());
    EXPECT_LT(segments[0].startTime, 0.2) << describe(segments);
}
