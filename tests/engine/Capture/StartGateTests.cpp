/*
 * Tests how two recorded tracks, system audio and microphone, are brought to a common start on the
 * host clock. `Aligner` turns the difference between two first-buffer times into frames to drop
 * from the earlier track. `StartGate` waits for both first buffers and announces those drops, or
 * is released at a deadline with no drops and later reports how far behind the missing track
 * arrived. The last test connects the gate to real writers and checks the decoded files. The
 * expected numbers rest on a fixed tick length, which the fixture sets for each test.
 */
#include "engine/Capture/Aligner.h"
#include "engine/Capture/HostClock.h"
#include "engine/Capture/StartGate.h"
#include "engine/Capture/TrackWriter.h"
#include "tests/platform/media/FlacCheck.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tolvek::engine {
namespace {

// Host ticks of a 24 MHz time base (numerator 125, denominator 3).
class TwentyFourMegahertz : public ::testing::Test {
protected:
    // One tick is 125 / 3 ns, which is 1 / 24000000 s, so one frame at 48 kHz lasts 500 ticks. The
    // setting is static on `HostClock`, so `TearDown` must not leave it in force for tests that
    // run later in the same process.
    void SetUp() override { HostClock::setSecondsPerTickForTesting(1.0 / 24000000.0); }
    void TearDown() override { HostClock::setSecondsPerTickForTesting(0); }
    static constexpr std::uint64_t ticksPerSecond = 24000000;
};

using AlignerTest = TwentyFourMegahertz;
using StartGateTest = TwentyFourMegahertz;

TEST_F(AlignerTest, EarlierTrackDropsItsLead) {
    struct Case {
        std::uint64_t a, b;
        double rate;
        Aligner::Drops expected;
    };
    // With 500 ticks to a frame, a lead of 240000 ticks is 480 frames. The last case needs the
    // subtraction done in integers: as doubles, values near 2^64 are 2048 apart, so the second
    // would come out and 24000512 ticks below the first, giving 48001 frames instead of 48000. A
    // rate of zero or less drops nothing.
    const std::vector<Case> cases = {
        {1000000, 1240000, 48000, {480, 0}},
        {1240000, 1000000, 48000, {0, 480}},
        {1000000, 1000000, 48000, {0, 0}},
        {1000000, 1000200, 48000, {0, 0}}, // 0.4 frames
        {1000000, 1000250, 48000, {1, 0}}, // 0.5 frames rounds up
        {1000000, 1000750, 48000, {2, 0}}, // 1.5 frames
        {1000000, 1240000, 0, {0, 0}},
        {1000000, 1240000, -48000, {0, 0}},
        {0, 2 * ticksPerSecond, 48000, {96000, 0}},
        {UINT64_MAX, UINT64_MAX - ticksPerSecond, 48000, {0, 48000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Aligner::framesToDrop(c.a, c.b, c.rate), c.expected) << c.a << " vs " << c.b << " at " << c.rate;
    }
}

struct Calls {
    std::vector<std::pair<std::int64_t, std::int64_t>> resolved;
    std::vector<std::pair<StartGate::Track, std::int64_t>> late;
    // Both callbacks capture `this`, so a `Calls` object must not be copied or moved. The vectors
    // are declared before the gate and so outlive it.
    StartGate gate{48000, [this](StartGate::Track t, std::int64_t gap) { late.emplace_back(t, gap); },
                   [this](std::int64_t s, std::int64_t m) { resolved.emplace_back(s, m); }};
};

TEST_F(StartGateTest, ResolvesOnceBothTracksHaveAFirstBuffer) {
    for (bool systemFirst : {true, false}) {
        Calls calls;
        std::uint64_t early = 1000000, late = 1240000;
        calls.gate.report(early, systemFirst);
        // If this second buffer replaced the first time, the drop would be 239000 / 500 = 478
        // frames instead of 480.
        calls.gate.report(early + 1000, systemFirst); // later buffers never move the first time
        EXPECT_TRUE(calls.resolved.empty());
        calls.gate.report(late, !systemFirst);
        using Drop = std::pair<std::int64_t, std::int64_t>;
        const Drop expected = systemFirst ? Drop{480, 0} : Drop{0, 480};
        EXPECT_EQ(calls.resolved, std::vector<Drop>{expected});

        // Once resolved, the gate takes further buffers without a word, and a deadline that comes
        // afterwards opens nothing and reports no late track.
        calls.gate.report(late + 100, true);
        calls.gate.report(late + 100, false);
        EXPECT_FALSE(calls.gate.releaseAtDeadline().opened);
        EXPECT_EQ(calls.resolved.size(), 1u);
        EXPECT_TRUE(calls.late.empty());
    }
}

TEST_F(StartGateTest, DeadlineReleasesWithoutDropAndReportsTheLatePartnerOnce) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, bool>> before; // (host time, isSystem) before the deadline
        bool systemSeen, micSeen;
        std::vector<std::pair<std::uint64_t, bool>> after;
        StartGate::Track lateTrack;
        std::int64_t gap;
    };
    // Far enough from zero that the case stamped one second earlier does not wrap around in
    // unsigned arithmetic.
    const std::uint64_t t = 50 * ticksPerSecond;
    // The gap is measured from the first buffer of the other track, not from the deadline: 2 s
    // give 96000 frames. A late track stamped earlier than its partner gets 0, not a negative gap.
    // If neither track was seen in time, the first to arrive becomes the partner and only the
    // second counts as late.
    const std::vector<Case> cases = {
        {"mic only, system 2 s later", {{t, false}}, false, true, {{t + 2 * ticksPerSecond, true}}, StartGate::Track::system, 96000},
        {"system only, mic 0.5 s later", {{t, true}}, true, false, {{t + ticksPerSecond / 2, false}}, StartGate::Track::mic, 24000},
        {"late partner stamped earlier", {{t, false}}, false, true, {{t - ticksPerSecond, true}}, StartGate::Track::system, 0},
        {"neither, then mic then system", {}, false, false, {{t, false}, {t + ticksPerSecond, true}}, StartGate::Track::system, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        for (auto [time, isSystem] : c.before) calls.gate.report(time, isSystem);
        StartGate::DeadlineRelease release = calls.gate.releaseAtDeadline();
        EXPECT_TRUE(release.opened);
        EXPECT_EQ(release.systemFirstBuffer, c.systemSeen);
        EXPECT_EQ(release.micFirstBuffer, c.micSeen);
        EXPECT_EQ(calls.resolved, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
        EXPECT_FALSE(calls.gate.releaseAtDeadline().opened);

        for (auto [time, isSystem] : c.after) calls.gate.report(time, isSystem);
        // More buffers from both tracks, 10 s on, would show up as extra entries if lateness were
        // reported more than once.
        for (int k = 0; k < 3; ++k) calls.gate.report(t + 10 * ticksPerSecond, k % 2 == 0);
        EXPECT_EQ(calls.late, (std::vector<std::pair<StartGate::Track, std::int64_t>>{{c.lateTrack, c.gap}}));
        EXPECT_EQ(calls.resolved.size(), 1u);
    }
}

media::PcmBuffer constantBuffer(float value, std::size_t frames) {
    media::PcmBuffer buffer(48000, 1, frames);
    std::fill_n(buffer.channel(0), frames, value);
    // The samples are written before the length is set; the length is what tells a reader how many
    // frames are valid.
    buffer.setFrameLength(frames);
    return buffer;
}

// The gate wired to two real track writers the way a recording wires them: a track whose
// first buffer comes after the deadline is padded so both files line up on the host clock.
TEST_F(StartGateTest, LatePartnerIsPaddedToLineUpWithItsPartner) {
    tolvek::testing::TempDir dir;
    auto paused = std::make_shared<PauseFlag>();
    TrackWriter system(dir.path(), "system", paused);
    TrackWriter mic(dir.path(), "mic", paused);
    StartGate gate(
        48000,
        [&](StartGate::Track track, std::int64_t gap) {
            TrackWriter& late = track == StartGate::Track::system ? system : mic;
            TrackWriter& partner = track == StartGate::Track::system ? mic : system;
            // The silence is limited to what the partner has already written, so padding cannot
            // make the late track longer than its partner. Here the microphone holds 120000 frames
            // when the system audio arrives with a gap of 96000, so the gap decides.
            late.writeLeadingSilence(std::min(partner.frames(), gap));
        },
        [&](std::int64_t dropSystem, std::int64_t dropMic) {
            system.beginWriting(dropSystem);
            mic.beginWriting(dropMic);
        });

    // The microphone delivers 0.5 s buffers from t; the system audio only from t + 2 s.
    const std::uint64_t t = 100 * ticksPerSecond;
    const std::uint64_t half = ticksPerSecond / 2;
    auto deliver = [&](TrackWriter& writer, bool isSystem, std::uint64_t at, float value) {
        // The report must come before the write, because it can call back and put the silence into
        // the late track, which has to precede the track's first real samples.
        gate.report(at, isSystem);
        writer.write(constantBuffer(value, 24000));
    };
    for (int k = 0; k < 2; ++k) deliver(mic, false, t + k * half, 0.5f);
    EXPECT_EQ(mic.frames(), 0); // held until the gate opens
    ASSERT_TRUE(gate.releaseAtDeadline().opened);
    for (int k = 2; k < 4; ++k) deliver(mic, false, t + k * half, 0.5f);
    // The two buffers held before the release and the two written after it: 4 * 24000.
    EXPECT_EQ(mic.frames(), 96000);
    for (int k = 4; k < 6; ++k) {
        deliver(mic, false, t + k * half, 0.5f);
        deliver(system, true, t + k * half, -0.25f);
    }
    // Both files are closed before decoding, so that all their audio has been written out.
    system.close();
    mic.close();

    auto systemSamples = tolvek::testing::decodedSamples(dir.file("system.flac"));
    auto micSamples = tolvek::testing::decodedSamples(dir.file("mic.flac"));
    ASSERT_EQ(micSamples.size(), 144000u);
    ASSERT_EQ(systemSamples.size(), 96000u + 48000u);
    EXPECT_TRUE(std::all_of(systemSamples.begin(), systemSamples.begin() + 96000, [](int v) { return v == 0; }));
    // The cast cuts toward zero: 0.25 * 32767 = 8191.75 becomes -8191, where rounding would give
    // -8192.
    EXPECT_EQ(systemSamples[96000], static_cast<std::int32_t>(-0.25f * 32767.0f));
}

} // namespace
} // namespace tolvek::engine
