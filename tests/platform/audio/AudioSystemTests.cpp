/*
 * Checks how an audio backend is chosen from environment variables and how a scoped backend
 * replaces the current one. The variables are handed in through a lookup function over a map, so
 * each case states its whole environment. A choice that cannot be met has to give a backend that
 * carries a reason and answers a property query with an error.
 */
#include "platform/audio/AudioSystem.h"
#include "platform/audio/UnavailableAudioBackend.h"
#include "platform/audio/sim/SimAudioBackend.h"
#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>

#include <map>

using namespace tolvek::audio;

namespace {

// A key missing from the map reads as null, as with getenv. The returned pointers refer to
// `variables` and hold only until this call ends.
std::shared_ptr<AudioBackend> fromEnvironment(std::map<std::string, std::string> variables) {
    return backendFromEnvironment([&](const char* key) -> const char* {
        auto it = variables.find(key);
        return it == variables.end() ? nullptr : it->second.c_str();
    });
}

} // namespace

TEST(AudioSystem, EnvironmentChoosesTheSimulationOrAnExplainedFailureNeverAFallback) {
    const std::string fixture = tolvek::testing::sourceDir() + "/tests/fixtures/audio/basic.json";
    struct Case {
        std::map<std::string, std::string> environment;
        const char* reason; // null: the simulation runs
    };
    // The socket path does not exist, so connecting fails even where a sound server is running.
    // The last case names a file that exists but is not JSON, which tells a parse failure from a
    // read failure.
    const Case cases[] = {
        {{{"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", fixture}}, nullptr},
        {{{"PULSE_SERVER", "unix:/nonexistent/native"}}, "cannot connect to the sound server"},
        {{{"TOLVEK_AUDIO_BACKEND", "pulse"}, {"PULSE_SERVER", "unix:/nonexistent/native"}}, "cannot connect to the sound server"},
        {{{"TOLVEK_AUDIO_BACKEND", "alsa"}, {"TOLVEK_AUDIO_SIM", fixture}}, "unknown audio backend \"alsa\""},
        {{{"TOLVEK_AUDIO_BACKEND", "sim"}}, "TOLVEK_AUDIO_BACKEND=sim needs TOLVEK_AUDIO_SIM=<scenario file>"},
        {{{"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", fixture + ".missing"}}, "cannot read"},
        {{{"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", tolvek::testing::sourceDir() + "/tests/CMakeLists.txt"}},
         "audio scenario: JSON"},
    };
    for (const Case& c : cases) {
        auto backend = fromEnvironment(c.environment);
        auto* unavailable = dynamic_cast<UnavailableAudioBackend*>(backend.get());
        if (!c.reason) {
            EXPECT_NE(dynamic_cast<sim::SimAudioBackend*>(backend.get()), nullptr);
            continue;
        }
        ASSERT_NE(unavailable, nullptr) << c.reason;
        EXPECT_NE(unavailable->reason().find(c.reason), std::string::npos) << unavailable->reason();
        std::uint32_t size = 0;
        // The failure must also reach callers that see only status codes.
        EXPECT_EQ(backend->getPropertyDataSize(kAudioObjectSystemObject,
                                               {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0}, size),
                  kAudioHardwareNotRunningError);
    }
}

TEST(AudioSystem, ScopedBackendIsInPlaceForItsLifeOnly) {
    auto outer = std::make_shared<UnavailableAudioBackend>("outer");
    auto inner = std::make_shared<UnavailableAudioBackend>("inner");
    ScopedAudioBackend outerScope(outer);
    {
        ScopedAudioBackend innerScope(inner);
        EXPECT_EQ(backend(), inner);
    }
    // Ending the inner scope has to bring back the backend that was current before it.
    EXPECT_EQ(backend(), outer);
}
