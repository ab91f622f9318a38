/*
 * Drives a guard that judges the health of an audio track from level snapshots and plain numeric
 * times, so no test waits on a real clock. Most tests hand play() a table of steps, and it checks
 * the answer after every evaluate call on one guard reset at 100.0. The guard keeps state between
 * calls, so the order of the steps matters: a limit counts from the reset or from what an earlier
 * step delivered. The last test covers the separate lookup from text to health value.
 */
#include "engine/Capture/TrackSignalGuard.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvek::engine {
namespace {

using protocol::TrackHealth;

enum class Feed { none, zeros, sound };

struct Step {
    double at;
    Feed feed;
    TrackHealth expected;
};

// Feeds none and zeros share the -160 level and the false flag; only the middle value, 0 against
// 12000, tells a stalled track from a silent one.
LevelSnapshot snapshotOf(Feed feed) {
    switch (feed) {
    case Feed::none: return {-160, 0, false};
    case Feed::zeros: return {-160, 12000, false};
    case Feed::sound: return {-20, 12000, true};
    }
    return {};
}

// Resets at 100.0 and plays the steps in order, checking each result.
void play(TrackSignalGuard::Policy policy, const std::vector<Step>& steps) {
    TrackSignalGuard guard(policy);
    guard.reset(100.0);
    for (const Step& step : steps) {
        EXPECT_EQ(guard.evaluate(snapshotOf(step.feed), step.at), step.expected) << "at " << step.at;
    }
}

// The limit is inclusive and restarts with sound: after the sound at 111.0, 120.9 is 9.9 seconds
// later and still ok, while 121.0 is exactly ten and silent.
TEST(TrackSignalGuard, MicrophoneIsSilentAfterTenSecondsOfZeros) {
    play(TrackSignalGuard::Policy::mic, {{100.25, Feed::zeros, TrackHealth::ok},
                                         {105.0, Feed::zeros, TrackHealth::ok},
                                         {109.9, Feed::zeros, TrackHealth::ok},
                                         {110.0, Feed::zeros, TrackHealth::silent},
                                         {110.5, Feed::zeros, TrackHealth::silent},
                                         {111.0, Feed::sound, TrackHealth::ok},
                                         {120.9, Feed::zeros, TrackHealth::ok},
                                         {121.0, Feed::zeros, TrackHealth::silent}});
}

// One sound at 100.25 keeps this policy ok even at 5000.0; under the mic policy, ten seconds of
// zeros would already be silent.
TEST(TrackSignalGuard, SystemIsSilentOnlyWithoutAnySoundForSixtySeconds) {
    play(TrackSignalGuard::Policy::system,
         {{110.0, Feed::zeros, TrackHealth::ok}, {159.9, Feed::zeros, TrackHealth::ok}, {160.0, Feed::zeros, TrackHealth::silent}});
    play(TrackSignalGuard::Policy::system, {{100.25, Feed::sound, TrackHealth::ok},
                                            {200.0, Feed::zeros, TrackHealth::ok},
                                            {1000.0, Feed::zeros, TrackHealth::ok},
                                            {5000.0, Feed::zeros, TrackHealth::ok}});
}

// At 110.0 the mic policy has also gone ten seconds without sound, so both conditions hold and
// noBuffers has to win.
TEST(TrackSignalGuard, NoBuffersForTenSecondsOutranksSilence) {
    for (auto policy : {TrackSignalGuard::Policy::mic, TrackSignalGuard::Policy::system}) {
        SCOPED_TRACE(policy == TrackSignalGuard::Policy::mic ? "mic" : "system");
        play(policy, {{109.9, Feed::none, TrackHealth::ok},
                      {110.0, Feed::none, TrackHealth::noBuffers},
                      {111.0, Feed::sound, TrackHealth::ok},
                      {120.9, Feed::none, TrackHealth::ok},
                      {121.0, Feed::none, TrackHealth::noBuffers}});
    }
}

TEST(TrackSignalGuard, ResetForgetsTheSoundSeen) {
    TrackSignalGuard guard(TrackSignalGuard::Policy::system);
    guard.reset(100.0);
    EXPECT_EQ(guard.evaluate(snapshotOf(Feed::sound), 101.0), TrackHealth::ok);
    // The second reset must clear the sound flag as well as the clock: with the flag left set,
    // 260.0 would still be ok, although 60 seconds have passed since 200.0.
    guard.reset(200.0);
    EXPECT_FALSE(guard.hasSeenNonzero);
    EXPECT_EQ(guard.evaluate(snapshotOf(Feed::zeros), 259.9), TrackHealth::ok);
    EXPECT_EQ(guard.evaluate(snapshotOf(Feed::zeros), 260.0), TrackHealth::silent);
}

TEST(TrackSignalGuard, HealthIsNamedByItsExactRawValue) {
    EXPECT_EQ(trackHealth("ok"), TrackHealth::ok);
    EXPECT_EQ(trackHealth("silent"), TrackHealth::silent);
    EXPECT_EQ(trackHealth("no_buffers"), TrackHealth::noBuffers);
    for (const char* other : {"No_Buffers", "noBuffers", "", "ok "}) EXPECT_EQ(trackHealth(other), std::nullopt) << other;
}

} // namespace
} // namespace tolvek::engine
