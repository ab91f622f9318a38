// The child-process service with a scripted engine in place of tolvek-core, through the
// bridge and the access rules, as the pages call it.
#include "ServiceHarness.h"

#include "app/services/Services.h"
#include "app/services/shell/ChildProcesses.h"
#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

namespace tolvek::app {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::spinUntil;

// Generous: a recorder that answers "stop" may be slow to run on a loaded machine, and an
// interrupt after a short grace would end it before it could.
constexpr ChildStopTimes generousStopTimes{10000, 10000};

class ChildProcessesTest : public ::testing::Test {
protected:
    testing::ServiceHarness harness;
    testing::EventLog events;
    std::string sidecars = harness.root.path() + "/bin";
    std::unique_ptr<ChildProcesses> children;
    ChildStopTimes stopTimes = generousStopTimes;

    void SetUp() override {
        std::filesystem::create_directories(sidecars);
        installEngine();
        children = std::make_unique<ChildProcesses>(sidecars, events.sink(), stopTimes);
        registerShellCommands(harness.commands, *children);
    }

    // The sidecar folder holds the fake engine under the engine's name.
    void installEngine() {
        std::filesystem::copy_file(tolvek::testing::sourceDir() + "/tests/app/fake-engine.sh", sidecars + "/tolvek-core");
        std::filesystem::permissions(sidecars + "/tolvek-core", std::filesystem::perms::owner_all);
    }

    void TearDown() override {
        bool ended = false;
        children->end(std::nullopt, [&] { ended = true; });
        EXPECT_TRUE(spinUntil([&] { return ended && children->running() == 0; }));
    }

    int spawn(const std::string& window, const std::vector<std::string>& args, const std::string& event) {
        Answer answer = harness.call(window, "shell.spawn", {{"name", "binaries/tolvek-core"}, {"args", args}, {"event", event}});
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? answer.value.at("pid").get<int>() : -1;
    }

    json waitForEnd(const std::string& window, const std::string& event) {
        EXPECT_TRUE(spinUntil([&] { return !events.first(window, event, "terminated").is_null(); })) << event;
        return events.first(window, event, "terminated");
    }
};

TEST_F(ChildProcessesTest, OutputArrivesAsTextWithItsLineBreaksAndEndsWithTheExitStatus) {
    spawn("main", {"pieces"}, "child:pieces");
    json end = waitForEnd("main", "child:pieces");
    EXPECT_EQ(end, (json{{"kind", "terminated"}, {"code", 3}, {"signal", nullptr}}));
    EXPECT_EQ(events.text("main", "child:pieces", "stdout"),
              "{\"event\":\"started\",\"mic\":true}\n{\"event\":\"level\",\"name\":\"caf\xC3\xA9\"}\n");
    // The character cut between two writes is never split into replacement characters.
    for (const json& payload : events.payloads("main", "child:pieces"))
        EXPECT_EQ(payload.value("data", "").find("\xEF\xBF\xBD"), std::string::npos);
    std::string errors = events.text("main", "child:pieces", "stderr");
    std::string last = "warning 400: the microphone is quiet\n";
    EXPECT_EQ(errors.size(), 400 * last.size());
    EXPECT_EQ(errors.substr(errors.size() - last.size()), last);
    // Termination comes after every piece of output, and only to the window that spawned.
    EXPECT_EQ(events.payloads("main", "child:pieces").back().value("kind", ""), "terminated");
    EXPECT_TRUE(events.payloads("onboarding", "child:pieces").empty());
    EXPECT_EQ(children->running(), 0u);
}

TEST_F(ChildProcessesTest, StandardInputIsEchoedAndAKillReportsTheSignal) {
    int pid = spawn("main", {"echo"}, "child:echo");
    for (const char* line : {"first line\n", "{\"bundle_id\":\"x\"}\n"}) {
        Answer written = harness.call("main", "shell.write", {{"pid", pid}, {"data", line}});
        EXPECT_TRUE(written.ok) << written.text;
    }
    EXPECT_TRUE(spinUntil([&] { return events.text("main", "child:echo", "stdout").size() == 29; }));
    EXPECT_EQ(events.text("main", "child:echo", "stdout"), "first line\n{\"bundle_id\":\"x\"}\n");

    // Another window cannot write to it or end it.
    for (const char* command : {"shell.write", "shell.kill"})
        EXPECT_EQ(harness.call("onboarding", command, {{"pid", pid}, {"data", "x"}}).text, "no child process " + std::to_string(pid));
    EXPECT_TRUE(harness.call("main", "shell.kill", {{"pid", pid}}).ok);
    EXPECT_EQ(waitForEnd("main", "child:echo"), (json{{"kind", "terminated"}, {"code", nullptr}, {"signal", 9}}));
    EXPECT_EQ(harness.call("main", "shell.write", {{"pid", pid}, {"data", "late\n"}}).text, "no child process " + std::to_string(pid));
}

TEST_F(ChildProcessesTest, TheInterruptReachesOurOwnChildOnly) {
    int recorder = spawn("main", {"record"}, "child:record");
    EXPECT_TRUE(spinUntil([&] { return !events.text("main", "child:record", "stdout").empty(); }));
    Answer interrupted = harness.call("main", "shell.execute", {{"name", "kill"}, {"args", {"-INT", std::to_string(recorder)}}});
    EXPECT_EQ(interrupted.value, (json{{"code", 0}, {"signal", nullptr}, {"stdout", ""}, {"stderr", ""}})) << interrupted.text;
    EXPECT_EQ(waitForEnd("main", "child:record"), (json{{"kind", "terminated"}, {"code", 130}, {"signal", nullptr}}));
    EXPECT_EQ(events.text("main", "child:record", "stdout"), "{\"event\":\"started\"}\n{\"event\":\"interrupted\"}\n");

    // A process that is not a child of ours is never signalled, whatever its id.
    pid_t stranger = 0;
    const char* argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(posix_spawnp(&stranger, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    Answer refused = harness.call("main", "shell.execute", {{"name", "kill"}, {"args", {"-INT", std::to_string(stranger)}}});
    EXPECT_EQ(refused.text, "no child process " + std::to_string(stranger));
    EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), 0) << "the stranger was signalled";
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

TEST_F(ChildProcessesTest, EndingStopsARecorderSoItsTracksAreFinalisedAndKillsTheRest) {
    spawn("main", {"record"}, "child:record");
    spawn("main", {"echo"}, "child:echo");
    spawn("onboarding", {"echo"}, "child:other");
    EXPECT_TRUE(spinUntil([&] { return !events.text("main", "child:record", "stdout").empty(); }));

    bool ended = false;
    children->end("main", [&] { ended = true; });
    EXPECT_TRUE(spinUntil([&] { return ended; }));
    EXPECT_EQ(waitForEnd("main", "child:record"), (json{{"kind", "terminated"}, {"code", 0}, {"signal", nullptr}}));
    EXPECT_EQ(events.text("main", "child:record", "stdout"), "{\"event\":\"started\"}\n{\"event\":\"stopped\"}\n");
    EXPECT_EQ(waitForEnd("main", "child:echo")["signal"], 9);
    // Another window's children go on.
    EXPECT_EQ(children->running(), 1u);
    EXPECT_TRUE(events.first("onboarding", "child:other", "terminated").is_null());
}

// A recorder that answers neither "stop" nor the interrupt waits out both times: short ones.
class StubbornChildTest : public ChildProcessesTest {
protected:
    StubbornChildTest() { stopTimes = {300, 300}; }
};

TEST_F(StubbornChildTest, ARecorderThatIgnoresStopAndInterruptIsKilledLast) {
    spawn("main", {"record", "--ignore-stop"}, "child:stubborn");
    EXPECT_TRUE(spinUntil([&] { return !events.text("main", "child:stubborn", "stdout").empty(); }));
    auto started = std::chrono::steady_clock::now();
    bool ended = false;
    children->end(std::nullopt, [&] { ended = true; });
    EXPECT_TRUE(spinUntil([&] { return ended; }));
    // "stop", SIGINT after the grace time, the kill after the interrupt time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
    EXPECT_EQ(waitForEnd("main", "child:stubborn")["signal"], 9);
}

TEST_F(ChildProcessesTest, AnEngineThatCannotStartFailsTheSpawn) {
    std::filesystem::remove(sidecars + "/tolvek-core");
    Answer answer =
        harness.call("main", "shell.spawn", {{"name", "binaries/tolvek-core"}, {"args", {"version"}}, {"event", "child:x"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("No such file or directory"), std::string::npos) << answer.text;
    EXPECT_TRUE(events.payloads("main", "child:x").empty());
    EXPECT_EQ(children->running(), 0u);
    // The service goes on starting programs after a failure.
    installEngine();
    spawn("main", {"version"}, "child:y");
    EXPECT_EQ(waitForEnd("main", "child:y")["code"], 2);
    EXPECT_EQ(harness.call("main", "shell.spawn", {{"name", "binaries/tolvek-core"}, {"event", "bad name!"}}).text,
              "invalid event name: bad name!");
}

// The answer to a spawn and the child's events on one timeline, as a page sees them.
class SpawnOrderTest : public ::testing::Test {
protected:
    tolvek::testing::TempDir root;
    std::vector<std::string> timeline;
    std::map<std::string, std::string> output;
    ChildProcesses children{tolvek::testing::sourceDir() + "/tests/app",
                            [this](const std::string&, const std::string& event, const json& payload) {
                                std::string kind = payload.value("kind", "");
                                if (kind == "stdout") output[event] += payload.value("data", "");
                                // Output comes in pieces of any size: one entry for a run of them.
                                std::vector<std::string> entries = of(event);
                                if (entries.empty() || entries.back() != kind || kind == "terminated")
                                    timeline.push_back(event + " " + kind);
                            },
                            generousStopTimes};

    void spawn(const std::string& program, const std::vector<std::string>& args, const std::string& event) {
        children.spawn("main", program, args, event, [this, event](int pid, const std::string& error) {
            timeline.push_back(event + (pid > 0 ? " started" : " failed: " + error));
        });
    }

    // The entries of one event, in order.
    std::vector<std::string> of(const std::string& event) const {
        std::vector<std::string> entries;
        for (const std::string& entry : timeline) {
            if (entry.rfind(event + " ", 0) == 0) entries.push_back(entry.substr(event.size() + 1));
        }
        return entries;
    }
};

TEST_F(SpawnOrderTest, TheAnswerComesLaterOnTheMainLoopAndBeforeAnyEventOfTheChild) {
    std::string engine = tolvek::testing::sourceDir() + "/tests/app/fake-engine.sh";
    // Children that write and end at once, started together: each answer still leads.
    for (int i = 0; i < 6; ++i) spawn(engine, {i % 2 == 0 ? "version" : "pieces"}, "child:" + std::to_string(i));
    // The fork and exec wait for no one: nothing is answered inside the call.
    EXPECT_TRUE(timeline.empty());
    EXPECT_EQ(children.running(), 6u);
    ASSERT_TRUE(spinUntil([&] { return children.running() == 0; }));
    for (int i = 0; i < 6; ++i) {
        std::vector<std::string> entries = of("child:" + std::to_string(i));
        ASSERT_GE(entries.size(), 3u) << i;
        EXPECT_EQ(entries.front(), "started") << i;
        EXPECT_EQ(entries.back(), "terminated") << i;
    }
}

TEST_F(SpawnOrderTest, AFailedSpawnIsAnsweredWithTheSystemsTextAndNothingElse) {
    spawn(root.path() + "/missing-engine", {"version"}, "child:missing");
    spawn(root.path(), {}, "child:folder");
    EXPECT_TRUE(timeline.empty());
    ASSERT_TRUE(spinUntil([&] { return timeline.size() == 2; }));
    EXPECT_TRUE(spinUntil([&] { return children.running() == 0; }));
    ASSERT_EQ(of("child:missing").size(), 1u);
    EXPECT_NE(of("child:missing")[0].find("failed: "), std::string::npos);
    EXPECT_NE(of("child:missing")[0].find("No such file or directory"), std::string::npos);
    ASSERT_EQ(of("child:folder").size(), 1u);
    EXPECT_NE(of("child:folder")[0].find("Permission denied"), std::string::npos) << of("child:folder")[0];
}

TEST_F(SpawnOrderTest, EndingAWindowWhileItsChildrenAreStillStartingEndsThemOnceStarted) {
    std::string engine = tolvek::testing::sourceDir() + "/tests/app/fake-engine.sh";
    spawn(engine, {"record"}, "child:record");
    spawn(engine, {"echo"}, "child:echo");
    spawn(root.path() + "/missing-engine", {}, "child:missing");
    bool ended = false;
    children.end("main", [&] { ended = true; });
    EXPECT_FALSE(ended);
    ASSERT_TRUE(spinUntil([&] { return ended && children.running() == 0; }));
    // The recorder still gets "stop" and finishes its tracks; the other child is killed.
    EXPECT_EQ(of("child:record"), (std::vector<std::string>{"started", "stdout", "terminated"}));
    EXPECT_EQ(output["child:record"], "{\"event\":\"started\"}\n{\"event\":\"stopped\"}\n");
    EXPECT_EQ(of("child:echo"), (std::vector<std::string>{"started", "terminated"}));
    EXPECT_EQ(of("child:missing").size(), 1u);
}

} // namespace
} // namespace tolvek::app
