// `devices` and `mic-control` against a private PulseAudio server.
#include "tests/engine/Watch/ChildProcess.h"
#include "tests/support/PulseServer.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

using nlohmann::json;
using tolvek::testing::ChildProcess;
using tolvek::testing::PulseServer;

namespace {

// Points the child process at the private server: the server's own client variables are kept, and
// the backend variable is added or overwritten so that the engine uses PulseAudio.
std::map<std::string, std::optional<std::string>> clientOf(const PulseServer& server) {
    auto environment = server.clientEnvironment();
    environment["TOLVEK_AUDIO_BACKEND"] = "pulse";
    return environment;
}

} // namespace

TEST(AuxOnPulseAudio, DevicesListsTheServersSinksAndSources) {
    PulseServer server;
    auto result = tolvek::testing::runProcess(tolvek::testing::binaryPath("tolvek-core"), {"devices"},
                                              {.environment = clientOf(server), .timeoutSeconds = 20});
    EXPECT_EQ(result.exitCode, 0);
    std::set<std::string> uids;
    // Each output line must be a JSON object of its own. A line without a string `uid` makes `get`
    // throw, which fails the test.
    for (const auto& line : result.outLines()) uids.insert(json::parse(line)["uid"].get<std::string>());
    // Only membership is checked, so the order of the devices and any further ones do not matter.
    for (const char* uid : {"test_sink", "mic_feed", "test_mic"}) EXPECT_TRUE(uids.count(uid)) << uid;
}

TEST(AuxOnPulseAudio, MicControlMutesTheMicrophone) {
    PulseServer server;
    ChildProcess control(tolvek::testing::binaryPath("tolvek-core"), {"mic-control"}, clientOf(server));
    // The first state line comes before any command is written, so it shows the starting state.
    auto first = control.readLine(5);
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(*first), json::parse(R"({"event":"mic_mute_state","device_uid":"test_mic",
        "device_name":"Microphone","can_set":true,"muted":false})"));
    control.write("set-mic-mute 1\n");
    auto muted = control.readLine(5);
    ASSERT_TRUE(muted);
    EXPECT_EQ(json::parse(*muted)["muted"], true);
    // Asks the server itself, so the test does not rest on the engine's own report alone.
    EXPECT_NE(server.pactl({"get-source-mute", "test_mic"}).find("yes"), std::string::npos);

    // A change made outside is reported too.
    server.pactl({"set-source-mute", "test_mic", "0"});
    auto unmuted = control.readLine(5);
    ASSERT_TRUE(unmuted);
    EXPECT_EQ(json::parse(*unmuted)["muted"], false);
    // The end of input is what ends the command, and it must then exit with 0 within the wait.
    control.closeInput();
    EXPECT_EQ(control.exitStatus(5), 0);
}
