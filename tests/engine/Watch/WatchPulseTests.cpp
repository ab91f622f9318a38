// `watch` against a private PulseAudio server: a recording of the microphone is reported
// while it runs.
#include "tests/engine/Watch/ChildProcess.h"
#include "tests/support/PulseServer.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

using tolvek::testing::ChildProcess;
using tolvek::testing::PulseServer;
using tolvek::testing::TempDir;

namespace {

// The next event of `event` type for `pid`, skipping other lines; none before `seconds`.
std::optional<nlohmann::json> nextEvent(ChildProcess& watch, const std::string& event, pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        auto line = watch.readLine(left);
        if (!line) return std::nullopt;
        auto json = nlohmann::json::parse(*line);
        if (json.value("event", "") == event && json.value("pid", 0) == pid) return json;
    }
}

} // namespace

TEST(WatchOnPulseAudio, ReportsARecordingOfTheMicrophoneWhileItRuns) {
    PulseServer server;
    TempDir dir;
    auto environment = server.clientEnvironment();
    environment["TOLVEK_AUDIO_BACKEND"] = "pulse";
    ChildProcess watch(tolvek::testing::binaryPath("tolvek-core"), {"watch"}, environment);

    const auto started = std::chrono::steady_clock::now();
    auto recorder = std::make_unique<ChildProcess>(tolvek::testing::findProgram("parecord"),
                                                   std::vector<std::string>{"-d", "test_mic", dir.file("take.wav")}, environment);
    const pid_t recording = recorder->pid();
    // The latency goal is a figure (recorded below), not a limit: a loaded machine under the
    // sanitizers may take far longer to start both processes.
    auto active = nextEvent(watch, "mic_active", recording, 60);
    ASSERT_TRUE(active) << "no mic_active within 60 s";
    const double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("mic_active_seconds", std::to_string(latency));
    EXPECT_FALSE(active->value("bundle_id", "").empty());

    recorder->signal(SIGTERM);
    EXPECT_TRUE(recorder->exitStatus(5));
    EXPECT_TRUE(nextEvent(watch, "mic_inactive", recording, 60)) << "no mic_inactive after the recording ended";
    watch.closeInput();
    EXPECT_EQ(watch.exitStatus(5), 0);
}
