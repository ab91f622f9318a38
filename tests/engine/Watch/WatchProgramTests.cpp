// The `watch` program on the simulated audio system: what it reports and what stops it.
#include "tests/engine/Watch/ChildProcess.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using tolvek::testing::ChildProcess;
using tolvek::testing::TempDir;

namespace {

// Above any pid the kernel hands out, so no live process lends it an identity.
constexpr int kRecorder = 2147483000;

// Runs the real program on a scenario file. `child` is declared after `dir` and so destroyed
// first: the program is ended before the directory object goes.
struct Watch {
    TempDir dir;
    std::unique_ptr<ChildProcess> child;

    explicit Watch(const std::string& scenario, ChildProcess::Input input = ChildProcess::Input::pipe) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the program starts.
        std::ofstream(dir.file("audio.json")) << scenario;
        child = std::make_unique<ChildProcess>(tolvek::testing::binaryPath("tolvek-core"), std::vector<std::string>{"watch"},
                                               std::map<std::string, std::optional<std::string>>{
                                                   {"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", dir.file("audio.json")}},
                                               input);
    }
};

// One process that records from the start; `events` is a raw JSON array of later changes, by
// default empty.
std::string recorderScenario(const std::string& events = "[]") {
    return R"({"processes": [{"pid": )" + std::to_string(kRecorder) +
           R"(, "peerPid": true, "runningInput": true, "bundleId": "us.zoom.Zoom"}], "events": )" + events + "}";
}

// Waits for what the program reports or how it ends: a loaded machine under the sanitizers
// can take several seconds to start the program and its simulated audio system.
constexpr double kPatience = 30;

} // namespace

TEST(WatchProgram, ReportsHoldersUntilItsInputCloses) {
    Watch watch(
        recorderScenario(R"([{"at": 0.3, "type": "runningInput", "pid": )" + std::to_string(kRecorder) + R"(, "value": false}])"));
    auto first = watch.child->readLine(kPatience);
    ASSERT_TRUE(first);
    // No live process has this pid, so the holder is named "pid 2147483000", and the bundle id it
    // claims appears under process_bundle_id alone.
    EXPECT_EQ(nlohmann::json::parse(*first),
              nlohmann::json::parse(R"({"event": "mic_active", "bundle_id": "pid )" + std::to_string(kRecorder) +
                                    R"(", "process_bundle_id": "us.zoom.Zoom", "pid": )" + std::to_string(kRecorder) + "}"));
    auto second = watch.child->readLine(kPatience);
    ASSERT_TRUE(second);
    EXPECT_EQ(nlohmann::json::parse(*second).value("event", ""), "mic_inactive");
    // The program has reported everything in the scenario by now; only its open input keeps it
    // running, and closing that must end it with status 0.
    EXPECT_FALSE(watch.child->exitStatus(0.2)) << "still watching while its input is open";
    watch.child->closeInput();
    EXPECT_EQ(watch.child->exitStatus(kPatience), 0);
}

TEST(WatchProgram, WithInputFromNullRunsUntilASignal) {
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        // Reading /dev/null gives end of input at once, which must not count as the input being
        // closed; the program has to be alive 0.3 s later.
        Watch watch(recorderScenario(), ChildProcess::Input::devNull);
        ASSERT_TRUE(watch.child->readLine(kPatience));
        EXPECT_FALSE(watch.child->exitStatus(0.3));
        watch.child->signal(signo);
        // Zero shows that the signal was handled: a process killed by it would give 128 plus its
        // number, 130 for SIGINT or 143 for SIGTERM.
        EXPECT_EQ(watch.child->exitStatus(kPatience), 0);
    }
}

TEST(WatchProgram, StopCausesTogetherTearDownOnce) {
    Watch watch(recorderScenario());
    // Waiting for the first line makes sure the program is watching before it is told to stop.
    ASSERT_TRUE(watch.child->readLine(kPatience));
    watch.child->signal(SIGTERM);
    watch.child->closeInput();
    // May arrive after the program has ended. The pid is still valid then, because the child is
    // not reaped before exitStatus().
    watch.child->signal(SIGINT);
    EXPECT_EQ(watch.child->exitStatus(kPatience), 0);
}

TEST(WatchProgram, AReaderThatGoesAwayStopsIt) {
    // The change at 0.3 s gives the program something to write once its reader is gone. With
    // /dev/null as input, a closed pipe cannot be what stops it.
    Watch watch(
        recorderScenario(R"([{"at": 0.3, "type": "runningInput", "pid": )" + std::to_string(kRecorder) + R"(, "value": false}])"),
        ChildProcess::Input::devNull);
    ASSERT_TRUE(watch.child->readLine(kPatience));
    watch.child->closeOutput(); // the mic_inactive write then fails
    // Death by SIGPIPE would show as 141 (128 + 13), so 0 means that the failed write led to an
    // orderly end.
    EXPECT_EQ(watch.child->exitStatus(kPatience), 0);
}

TEST(WatchProgram, FailsWhenItCannotListen) {
    auto result = tolvek::testing::runProcess(tolvek::testing::binaryPath("tolvek-core"), {"watch"},
                                              {.environment = {{"TOLVEK_AUDIO_BACKEND", "none-such"}}, .timeoutSeconds = 10});
    EXPECT_EQ(result.exitCode, 1);
    // The error must be the sole line of output; the ASSERT also guards the index below.
    ASSERT_EQ(result.outLines().size(), 1u);
    auto error = nlohmann::json::parse(result.outLines()[0]);
    EXPECT_EQ(error["event"], "error");
    EXPECT_EQ(error["fatal"], true);
    // rfind with position 0 tests for a prefix, which leaves the status number open.
    EXPECT_EQ(error["message"].get<std::string>().rfind("listen to process object list failed with OSStatus ", 0), 0u);
}
