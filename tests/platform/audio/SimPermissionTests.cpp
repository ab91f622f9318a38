/*
 * Checks that capture permissions are read from a scenario's JSON, default to granted, reach the
 * simulated backend and can be changed while it runs.
 */
#include "SimTestSupport.h"

#include "platform/audio/sim/SimScenario.h"

using namespace tolvek::audio;
using namespace tolvek::audio::sim;

TEST(SimScenario, PermissionsDefaultToGrantedAndTakeTheReportedStates) {
    const SimScenario plain = SimScenario::parse("{}");
    EXPECT_EQ(plain.microphonePermission, CapturePermission::granted);
    EXPECT_EQ(plain.systemAudioPermission, CapturePermission::granted);

    const SimScenario set = SimScenario::parse(R"({"permissions": {"microphone": "not_asked", "systemAudio": "unknown"}})");
    EXPECT_EQ(set.microphonePermission, CapturePermission::notDetermined);
    EXPECT_EQ(set.systemAudioPermission, CapturePermission::unknown);
    tolvek::audio::testing::ScopedSim sim(set);
    EXPECT_EQ(sim.backend->capturePermission(CaptureKind::microphone), CapturePermission::notDetermined);
    // Set after the backend was created, so the next read shows the live state and not the one the
    // scenario started with.
    sim.backend->setCapturePermission(CaptureKind::microphone, CapturePermission::denied);
    EXPECT_EQ(sim.backend->capturePermission(CaptureKind::microphone), CapturePermission::denied);

    // One case for each kind of mistake: an unknown state, an unknown permission key, and a number
    // where a word belongs.
    for (const char* bad : {R"({"permissions": {"microphone": "maybe"}})", R"({"permissions": {"camera": "granted"}})",
                            R"({"permissions": {"microphone": 1}})"}) {
        EXPECT_THROW(SimScenario::parse(bad), SimScenarioError) << bad;
    }
}
