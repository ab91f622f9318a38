/*
 * Runs CoreAudioMicSource against a simulated audio system and a fixed table of processes. A test
 * loads a JSON scenario into a ScopedSim, creates the source on a ManualQueue with lookups built
 * from kMachine, then compares what snapshot() returns with what the table says of the pid.
 * Changes made through sim.backend reach the callback given to start() when the queue is run, so
 * no test waits in real time. The last case puts a MicActivityWatcher on top and follows one
 * change through to its report.
 */
#include "engine/Watch/CoreAudioMicSource.h"
#include "engine/Watch/MicActivityWatcher.h"

#include "engine/Capture/AudioError.h"
#include "platform/dispatch/ManualQueue.h"
#include "tests/engine/support/FakeProcessTable.h"
#include "tests/platform/audio/SimTestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace tolvek::engine;
using tolvek::audio::testing::ScopedSim;
using tolvek::dispatch::ManualQueue;

namespace {

// What the kernel says of a process (the fake of SystemProcessTable and ProcessIdentity).
using Facts = tolvek::engine::testing::FakeProcess;

// The table is taken by value and moved on, so passing the constant kMachine hands over a fresh
// copy.
ResponsibleApp::Lookups kernel(std::map<std::int32_t, Facts> table) {
    return tolvek::engine::testing::fakeProcessLookups(std::move(table));
}

// The machine behind every case: a meeting application with a helper, our own engine and
// shell, an unknown command-line tool, and what each of them runs.
const std::map<std::int32_t, Facts> kMachine = {
    {100, {1, "us.zoom.Zoom", "zoom", "Zoom"}},
    {101, {100, "us.zoom.Zoom.helper", "ZoomHelper", ""}},
    {200, {1, "dev.tolvek.app", "tolvek", "Tolvek"}},
    {201, {200, "dev.tolvek.core", "tolvek-core", ""}},
    {300, {1, "", "evil", ""}},
};

// Builds one entry of the scenario's process list, already recording. `extra` is raw JSON members
// without a leading comma: process(201, R"("peerPid": true)") gives {"pid": 201, "runningInput":
// true, "peerPid": true}, and an empty `extra` adds no comma, which would make the JSON invalid.
std::string process(std::int32_t pid, const std::string& extra) {
    return R"({"pid": )" + std::to_string(pid) + R"(, "runningInput": true)" + (extra.empty() ? "" : ", " + extra) + "}";
}

// `process` becomes the scenario's whole process list, so a row yields one holder or none; `what`
// names the row when an expectation fails.
struct Case {
    const char* what;
    std::string process;
    std::optional<MicHolder> expected; // none: not a holder
};

} // namespace

TEST(CoreAudioMicSource, NamesHoldersOnlyByWhatTheClientCannotForge) {
    // With "peerPid" the entry's pid is believed. Without it the declared pid gets its table
    // identity only if the executable matches too: 300 declares pid 201 with executable "evil",
    // the table has "tolvek-core" for 201, so the holder is just "pid 201" without a name. A
    // bundle id sent by the client shows up in processBundleId and leaves bundleId alone.
    const Case cases[] = {
        {"a peer pid is taken as it is", process(100, R"("peerPid": true, "declaredPid": 300)"),
         MicHolder{100, "us.zoom.Zoom", std::nullopt, "Zoom"}},
        {"a helper is credited to its application", process(101, R"("peerPid": true, "bundleId": "us.zoom.Zoom.helper")"),
         MicHolder{101, "us.zoom.Zoom", "us.zoom.Zoom.helper", "Zoom"}},
        {"a declared pid holds when its executable is the declared one", process(100, R"("executable": "zoom")"),
         MicHolder{100, "us.zoom.Zoom", std::nullopt, "Zoom"}},
        {"a declared bundle id names nothing", process(300, R"("peerPid": true, "bundleId": "us.zoom.Zoom")"),
         MicHolder{300, "evil", "us.zoom.Zoom", std::nullopt}},
        {"nor does it hide anyone", process(300, R"("peerPid": true, "bundleId": "dev.tolvek.app")"),
         MicHolder{300, "evil", "dev.tolvek.app", std::nullopt}},
        {"a borrowed pid of ours does not hold without our executable", process(300, R"("declaredPid": 201, "executable": "evil")"),
         MicHolder{201, "pid 201", std::nullopt, std::nullopt}},
        {"a borrowed meeting pid likewise",
         process(300, R"("declaredPid": 100, "declaredExecutable": "evil", "bundleId": "us.zoom.Zoom")"),
         MicHolder{100, "pid 100", "us.zoom.Zoom", std::nullopt}},
        {"no executable declared", process(100, R"("declaredExecutable": "")"), MicHolder{100, "pid 100", std::nullopt, std::nullopt}},
        {"our engine resolves to our own application", process(201, R"("peerPid": true)"),
         MicHolder{201, "dev.tolvek.app", std::nullopt, "Tolvek"}},
        {"not recording", R"({"pid": 100, "peerPid": true})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedSim sim(R"({"processes": [)" + c.process + "]}");
        ManualQueue queue;
        auto source = CoreAudioMicSource::create(queue, kernel(kMachine));
        // Asked without start(): finding the holders does not depend on any listener being
        // registered.
        std::vector<MicHolder> holders = source->snapshot();
        if (!c.expected) {
            EXPECT_TRUE(holders.empty());
            continue;
        }
        // Must be an ASSERT, since the lines below index holders[0].
        ASSERT_EQ(holders.size(), 1u);
        // Compared field by field, so a failure names the field and the display name is checked as
        // well.
        EXPECT_EQ(holders[0].pid, c.expected->pid);
        EXPECT_EQ(holders[0].bundleId, c.expected->bundleId);
        EXPECT_EQ(holders[0].processBundleId, c.expected->processBundleId);
        EXPECT_EQ(holders[0].appName, c.expected->appName);
        source->stop();
    }
}

// The two failed reads differ in effect: without "piri" pid 100 is dropped from the holders, while
// without "pbid" pid 300 stays and merely lacks its process bundle id.
TEST(CoreAudioMicSource, SkipsProcessesWhoseStateCannotBeRead) {
    ScopedSim sim(R"({"processes": [{"pid": 100, "runningInput": true, "peerPid": true},
                                     {"pid": 300, "runningInput": true, "peerPid": true}],
                      "failures": [{"op": "read", "process": 100, "selector": "piri"},
                                   {"op": "read", "process": 300, "selector": "pbid"}]})");
    ManualQueue queue;
    auto source = CoreAudioMicSource::create(queue, kernel(kMachine));
    auto holders = source->snapshot();
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, 300);
    EXPECT_FALSE(holders[0].processBundleId);
}

TEST(CoreAudioMicSource, ListensToEachProcessWhileItIsListed) {
    // Process 300 is known at first but has no audio object, so there is nothing of it to listen
    // to until startProcess().
    ScopedSim sim(R"({"processes": [{"pid": 100, "peerPid": true}, {"pid": 300, "peerPid": true, "audioObject": false}]})");
    ManualQueue queue;
    int changes = 0;
    auto source = CoreAudioMicSource::create(queue, kernel(kMachine));
    source->start([&] { ++changes; });
    source->snapshot();
    EXPECT_EQ(sim.backend->listenerCount(), 2u); // the list and process 100
    sim.backend->setRunningInput(100, true);
    queue.runUntilIdle();
    EXPECT_EQ(changes, 1);
    sim.backend->startProcess(300);
    queue.runUntilIdle();
    EXPECT_EQ(changes, 2);
    // The snapshot brings the listeners in line with the list: 2 become 3 once 300 is there, and 2
    // again after 100 exits. The exit is picked up by the snapshot itself, as the queue is not run
    // in between.
    source->snapshot();
    EXPECT_EQ(sim.backend->listenerCount(), 3u);
    sim.backend->exitProcess(100);
    source->snapshot();
    EXPECT_EQ(sim.backend->listenerCount(), 2u);
    source->stop();
    // stop() has to remove the listener on the list as well as those on processes, hence zero.
    EXPECT_EQ(sim.backend->listenerCount(), 0u);
}

TEST(CoreAudioMicSource, FailsWhenTheProcessListCannotBeWatchedOrRead) {
    // `count` limits how often a failure strikes: one failed listen, then four failed reads.
    ScopedSim sim(R"({"failures": [{"op": "listen", "object": "system", "selector": "prs#", "status": "!obj", "count": 1},
                                   {"op": "read", "object": "system", "selector": "prs#", "count": 4}]})");
    ManualQueue queue;
    auto source = CoreAudioMicSource::create(queue, kernel(kMachine));
    try {
        source->start([] {});
        FAIL() << "no error";
    } catch (const AudioError& e) {
        // The status is shown as number and text; the bytes of '!obj', 21 6F 62 6A in hex, read as
        // one big-endian integer are 560947818.
        EXPECT_STREQ(e.what(), "listen to process object list failed with OSStatus 560947818 ('!obj')");
    }
    // A fifth read would have succeeded, so the throw shows that a snapshot gives up after four
    // attempts at most. The next snapshot finds the failures used up.
    EXPECT_THROW(source->snapshot(), AudioError) << "four failed attempts";
    EXPECT_NO_THROW(source->snapshot());
}

// The whole chain on virtual time: the audio layer's change, the debounce, the report.
TEST(CoreAudioMicSource, WatcherReportsAMeetingApplicationTakingTheMicrophone) {
    // Pid 201 records from the start but resolves to dev.tolvek.app, which the watcher filters
    // out; only pid 100 can produce a line.
    ScopedSim sim(R"({"processes": [{"pid": 100, "peerPid": true}, {"pid": 201, "peerPid": true, "runningInput": true}]})");
    ManualQueue queue{0.0};
    std::vector<std::string> lines;
    auto watcher = MicActivityWatcher::create(CoreAudioMicSource::create(queue, kernel(kMachine)), queue, 0.25, 2.0,
                                              [&](const std::vector<MicHolder>& on, const std::vector<MicHolder>& off) {
                                                  for (const auto& h : off) lines.push_back("inactive " + h.bundleId);
                                                  for (const auto& h : on) lines.push_back("active " + h.bundleId);
                                              });
    watcher->start();
    queue.runUntilIdle();
    EXPECT_TRUE(lines.empty()) << "our own recorder is never reported";
    sim.backend->setRunningInput(100, true);
    // The debounce is 0.25 s: at 0.2 nothing may be reported yet, and the next 0.05 completes it.
    queue.advance(0.2);
    EXPECT_TRUE(lines.empty());
    queue.advance(0.05);
    EXPECT_EQ(lines, std::vector<std::string>{"active us.zoom.Zoom"});
    sim.backend->setRunningInput(100, false);
    // The clock now stands at 0.5, well before the first poll at 2.0, so both lines come from
    // notifications and not from polling.
    queue.advance(0.25);
    EXPECT_EQ(lines, (std::vector<std::string>{"active us.zoom.Zoom", "inactive us.zoom.Zoom"}));
    watcher->stop();
}
