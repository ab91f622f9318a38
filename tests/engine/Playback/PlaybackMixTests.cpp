// Gate windows, gate gains, envelope values and the envelopes built for each transport
// situation.
#include "engine/Playback/PlaybackMix.h"

#include <gtest/gtest.h>

using namespace tolvek::engine;

namespace {

using Points = std::vector<std::pair<double, float>>;

Points points(const PlaybackEnvelope& e) {
    Points out;
    for (const auto& p : e.points) out.emplace_back(p.s, p.gain);
    return out;
}

// A composition with a length and no files, which is enough to build envelopes. The seconds are
// derived back from the rounded frame count, so the two lengths agree.
PlaybackComposition composition(double seconds) {
    PlaybackComposition c;
    c.durationFrames = timelineFrame(seconds);
    c.duration = timelineSeconds(c.durationFrames);
    return c;
}

std::vector<std::pair<double, double>> spans(const std::vector<PlaybackWindow>& windows) {
    std::vector<std::pair<double, double>> out;
    for (const auto& w : windows) out.emplace_back(w.start, w.end);
    return out;
}

} // namespace

TEST(PlaybackMix, MergesOverlappingAndTouchingWindowsInOrder) {
    EXPECT_EQ(spans(PlaybackMix::merged({{2, 4}, {3, 6}})), (std::vector<std::pair<double, double>>{{2, 6}}));
    // Windows that only touch become one, otherwise the gain would fall to silence and rise again
    // at 4 s in the middle of continuous speech.
    EXPECT_EQ(spans(PlaybackMix::merged({{2, 4}, {4, 5}})), (std::vector<std::pair<double, double>>{{2, 5}}));
    EXPECT_EQ(spans(PlaybackMix::merged({{5, 6}, {1, 2}})), (std::vector<std::pair<double, double>>{{1, 2}, {5, 6}}));
    // A window inside another must not shorten it: the end stays at 9 and does not become the 3 of
    // the window that starts later.
    EXPECT_EQ(spans(PlaybackMix::merged({{1, 9}, {2, 3}})), (std::vector<std::pair<double, double>>{{1, 9}}));
}

TEST(PlaybackMix, GateGainRisesAndFallsAtTheWindowEdges) {
    const std::optional<std::vector<PlaybackWindow>> none;
    // No list of windows means no gate, at full gain, while an empty list is a gate that never
    // opens.
    EXPECT_EQ(PlaybackMix::gateGain(3.0, none), 1.0f);
    EXPECT_EQ(PlaybackMix::gateGain(3.0, std::vector<PlaybackWindow>{}), 0.0f);
    // An edge normally lasts 30 ms, so 1.015 is halfway up. The second window is only 40 ms long,
    // too short for two such edges, so each takes half of it: the gain is 0.5 at 3.01, reaches 1
    // at 3.02 and is back at 0 at 3.04.
    const std::optional<std::vector<PlaybackWindow>> one = std::vector<PlaybackWindow>{{1.0, 2.0}, {3.0, 3.04}};
    const std::vector<std::pair<double, float>> rows = {{0.5, 0.0f},  {1.0, 0.0f},  {1.015, 0.5f}, {1.03, 1.0f},
                                                        {1.5, 1.0f},  {1.97, 1.0f}, {2.0, 0.0f},   {2.5, 0.0f},
                                                        {3.02, 1.0f}, {3.01, 0.5f}, {3.04, 0.0f}};
    for (auto [t, gain] : rows) EXPECT_NEAR(PlaybackMix::gateGain(t, one), gain, 1e-5) << t;
}

TEST(PlaybackMix, EnvelopeInterpolatesAndHoldsItsEnds) {
    PlaybackEnvelope e{{{1.0, 0.2f}, {2.0, 0.6f}}};
    // Halfway between the points: 0.2 + 0.5 * (0.6 - 0.2) = 0.4. Outside them the nearest end
    // holds.
    EXPECT_FLOAT_EQ(e.gain(1.5), 0.4f);
    EXPECT_FLOAT_EQ(e.gain(0.0), 0.2f);
    EXPECT_FLOAT_EQ(e.gain(9.0), 0.6f);
    // An envelope without points is silence, not full gain.
    EXPECT_EQ(PlaybackEnvelope{}.gain(1.0), 0.0f);
    PlaybackEnvelope step{{{1.0, 1.0f}, {2.0, 1.0f}, {2.0, 0.0f}, {3.0, 0.0f}}};
    EXPECT_EQ(step.gain(2.0), 0.0f) << "the later point of a step holds from its time";
}

TEST(PlaybackMix, FadeInAtRateTwoLastsFiveMillisecondsOfRealTime) {
    const auto mix = PlaybackMix::build(composition(100), 10.0, 2.0, {}, std::nullopt, 60.0, nullptr, true, false, false);
    // Envelope times are timeline seconds, so at rate 2 a 5 ms fade covers 10 ms: 10.0 to 10.01,
    // and 59.99 to 60.0 before the stop. From the stop at 60 to the end of the composition at 100
    // the gain stays 0.
    const Points expected = {{10.0, 0.0f}, {10.01, 1.0f}, {59.99, 1.0f}, {60.0, 0.0f}, {100.0, 0.0f}};
    for (PlaybackTrack track : playbackTracks) {
        const auto got = points(mix.envelope(track));
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].first, expected[i].first, 1e-9);
            EXPECT_FLOAT_EQ(got[i].second, expected[i].second);
        }
    }
}

TEST(PlaybackMix, StoppingFallsFromTheAudibleGainToSilence) {
    PlaybackMix previous;
    // The earlier mix is a flat 0.8, a value that a fade assuming full gain would miss.
    for (auto& e : previous.envelopes) e.points = {{0.0, 0.8f}, {20.0, 0.8f}};
    const auto mix = PlaybackMix::build(composition(30), 10.0, 1.0, {}, std::nullopt, 30.0, &previous, false, true, false);
    const auto got = points(mix.envelope(PlaybackTrack::system));
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], (std::pair<double, float>{10.0, 0.8f}));
    // At rate 1 the fall takes 5 ms of timeline, from 10.0 to 10.005, and every later point must
    // stay silent.
    EXPECT_NEAR(got[1].first, 10.005, 1e-9);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].second, 0.0f);
}

TEST(PlaybackMix, APreviewCutsTheSoundThirtyMillisecondsBeforeItsEnd) {
    const auto mix = PlaybackMix::build(composition(30), 10.0, 1.0, {}, std::nullopt, 20.0, nullptr, false, false, true);
    const auto got = points(mix.envelope(PlaybackTrack::mic));
    // The cut is at 20.0 - 0.03 = 19.97. It is a step, made of two points at the same time, the
    // first at full gain and the second at 0; the search finds the first of them.
    auto cut = std::find_if(got.begin(), got.end(), [](auto p) { return std::fabs(p.first - 19.97) < 1e-9; });
    ASSERT_NE(cut, got.end());
    ASSERT_NE(cut + 1, got.end());
    EXPECT_EQ(cut->second, 1.0f);
    EXPECT_NEAR((cut + 1)->first, 19.97, 1e-9);
    EXPECT_EQ((cut + 1)->second, 0.0f);
    for (auto it = cut + 1; it != got.end(); ++it) EXPECT_EQ(it->second, 0.0f);
}

TEST(PlaybackMix, MutedOrGatedTracksAndDegenerateSpans) {
    // A muted microphone is silent whatever the gate says; the system track ignores the gate.
    const std::vector<PlaybackWindow> gate{{1.0, 2.0}};
    // The settings are the microphone's mute, then the system's. Only the microphone is muted.
    auto mix = PlaybackMix::build(composition(5), 0.0, 1.0, {true, false}, gate, 5.0, nullptr, false, false, false);
    for (auto [s, gain] : points(mix.envelope(PlaybackTrack::mic))) EXPECT_EQ(gain, 0.0f) << s;
    // 0.5 s lies outside the gate's window, where a gated track would be silent.
    EXPECT_EQ(mix.envelope(PlaybackTrack::system).gain(0.5), 1.0f);
    // Unmuted, the gate shapes the microphone: its edge points are in the envelope.
    mix = PlaybackMix::build(composition(5), 0.0, 1.0, {}, gate, 5.0, nullptr, false, false, false);
    EXPECT_EQ(mix.envelope(PlaybackTrack::mic).gain(0.5), 0.0f);
    EXPECT_FLOAT_EQ(mix.envelope(PlaybackTrack::mic).gain(1.015), 0.5f);
    EXPECT_EQ(mix.envelope(PlaybackTrack::mic).gain(1.5), 1.0f);
    // A start beyond the end (or before 0) is clamped; start equal to stop is silence.
    for (double from : {7.0, -2.0}) {
        // 7.0 is clamped to the end at 5 and -2.0 to 0, and the stop is chosen to match, so both
        // cases leave an empty span. No point may lie outside the composition and none may be
        // audible.
        mix = PlaybackMix::build(composition(5), from, 1.0, {}, std::nullopt, from < 0 ? 0.0 : 5.0, nullptr, false, false, false);
        for (auto [s, gain] : points(mix.envelope(PlaybackTrack::system))) {
            EXPECT_GE(s, 0.0);
            EXPECT_LE(s, 5.0);
            EXPECT_EQ(gain, 0.0f) << from;
        }
    }
}

TEST(PlaybackMix, ASettingChangeStartsFromTheGainHeardNow) {
    // This fade-in runs from 1.0 to 1.005, so both changes below fall inside or just after an
    // unfinished ramp.
    const auto playing = PlaybackMix::build(composition(10), 1.0, 1.0, {}, std::nullopt, 10.0, nullptr, true, false, false);
    // Muted 2 ms into the fade-in, then unmuted 1 ms later: no point jumps.
    const auto muted =
        PlaybackMix::build(composition(10), 1.002, 1.0, {true, false}, std::nullopt, 10.0, &playing, false, false, false);
    // 2 ms into a 5 ms rise the gain is 2 / 5 = 0.4, and the fall to silence must start there and
    // not at 1.
    EXPECT_NEAR(muted.envelope(PlaybackTrack::mic).points.front().gain, 0.4f, 1e-5);
    const auto unmuted = PlaybackMix::build(composition(10), 1.003, 1.0, {}, std::nullopt, 10.0, &muted, false, false, false);
    // The expected value is read from the muted envelope at the moment of the change, so the test
    // asks for continuity whatever the shape of the fall.
    EXPECT_NEAR(unmuted.envelope(PlaybackTrack::mic).points.front().gain, muted.envelope(PlaybackTrack::mic).gain(1.003), 1e-6);
}
