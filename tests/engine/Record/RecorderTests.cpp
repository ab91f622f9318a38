/*
 * Runs whole recordings on a simulated audio machine and checks the events, their order and the
 * files left behind. `machine` supplies the scenario and `RecordRig` the recorder, the simulated
 * clock and the collected events. A test calls `setup()`, lets time pass with `run`, changes
 * devices or sends commands in between, and ends with `stop()` or, after a fatal error, with
 * `teardown()`. One test puts its own backend in front of the simulated one to change a device in
 * the middle of `setup()`.
 */
#include "RecordTestSupport.h"

#include "tests/platform/audio/ForwardingAudioBackend.h"

#include <gmock/gmock.h>

#include <filesystem>

namespace tolvek::engine {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::RecordRig;

// Speakers with two data sources playing a tone, and one microphone; cycles of 0.1 s.
std::string machine(const std::string& extra = "") {
    // Both outputs have cycles of 0.1 s in spite of their different rates: 4800 / 48000 and 4410 /
    // 44100. The player is listed on both, so it can still be captured after the default output
    // changes. `extra` is pasted in behind `processes` and needs a leading comma.
    return R"({"devices": [
        {"uid": "speakers", "name": "Speakers", "output": {"rate": 48000, "channels": 2}, "ioFrames": 4800,
         "dataSources": [{"id": 1, "name": "Internal"}, {"id": 2, "name": "Line Out"}], "dataSource": 1},
        {"uid": "headphones", "name": "Headphones", "transport": "usb", "output": {"rate": 44100, "channels": 2},
         "ioFrames": 4410},
        {"uid": "mic", "name": "Mic", "input": {"rate": 48000, "channels": 1}, "ioFrames": 4800,
         "signal": {"type": "sine", "frequency": 300, "amplitude": 0.25}}],
      "defaultOutput": "speakers", "defaultInput": "mic",
      "processes": [{"pid": 500, "bundleId": "com.example.Player", "outputDevices": ["speakers", "headphones"],
                     "runningOutput": true, "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}}])" +
           extra + "}";
}

// Takes the list as an argument so that it works on `reports()`, which omits levels, as well as on
// `events()`.
std::vector<std::string> names(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const json& e : events) out.push_back(e["event"]);
    return out;
}

// Pause and resume are each sent twice in a row; the repetition must neither report a second event
// nor change the paused time.
TEST(Recorder, ReportsLevelsPausesOnceAndEndsWithEqualTracks) {
    RecordRig rig(machine(), [](Recorder::Options& o) {
        // The scratch folder lies beside the meeting folder, so the tracks are recorded in one
        // place and have to be moved to the other when the recording ends.
        o.scratchDirectory = std::filesystem::path(o.directory).parent_path() / "scratch" / "1";
    });
    rig.recorder->setup();
    rig.run(1.0);
    EXPECT_EQ(rig.named("level").size(), 4u) << "one level every 0.25 s";
    for (const auto& command : {protocol::Command::pause(), protocol::Command::pause()}) rig.recorder->handle(command);
    rig.run(2.0);
    for (const auto& command : {protocol::Command::resume(), protocol::Command::resume()}) rig.recorder->handle(command);
    rig.run(1.0);
    rig.recorder->handle(protocol::Command::pause());
    rig.run(0.5);
    const json stopped = rig.stop(); // while paused: the open pause counts

    EXPECT_THAT(names(rig.reports()), ElementsAre("mic_attaching", "started", "paused", "resumed", "paused", "stopped"));
    // The runs add up to 1 + 2 + 1 + 0.5 = 4.5 s, and four levels a second make 18.
    EXPECT_EQ(rig.named("level").size(), 18u) << "levels go on while paused";
    // The closed pause of 2 s and the open one of 0.5 s make 2.5 s. The duration is the full 4.5
    // s, with pauses included.
    EXPECT_DOUBLE_EQ(stopped["paused_s"].get<double>(), 2.5);
    EXPECT_DOUBLE_EQ(stopped["duration_s"].get<double>(), 4.5);
    EXPECT_EQ(stopped["mic_frames_written"], stopped["system_frames_written"]);
    // Written: the 1 s before the first pause (less the start alignment) and the 1 s between.
    EXPECT_NEAR(stopped["system_frames_written"].get<double>(), 2 * 48000.0, 4800.0);
    // The result names the final path in the meeting folder, not the scratch path, and the log has
    // one move line for each of the two tracks.
    EXPECT_EQ(stopped["system"], rig.dir.file("meeting") + "/system.flac");
    EXPECT_TRUE(std::filesystem::exists(rig.dir.file("meeting/system.flac")));
    EXPECT_TRUE(std::filesystem::exists(rig.dir.file("meeting/mic.flac")));
    EXPECT_EQ(
        std::count_if(rig.lines.begin(), rig.lines.end(), [](const std::string& l) { return l.rfind("[track-move] track=", 0) == 0; }),
        2);
}

// The data source changes while the tap starts, so the route the tap reads last differs
// from the one in its attachment: the change is reported, but only after `started`.
struct ChangingRoute : audio::testing::ForwardingAudioBackend {
    // The same backend the base class forwards to, kept under its own type because `setDataSource`
    // is not part of the forwarded interface.
    std::shared_ptr<audio::sim::SimAudioBackend> sim;
    // Counts reads of the data source only; the other selectors pass through without touching it.
    int reads = 0;
    explicit ChangingRoute(std::shared_ptr<audio::sim::SimAudioBackend> s) : ForwardingAudioBackend(s), sim(s) {}
    audio::OSStatus getPropertyData(audio::AudioObjectID o, const audio::AudioObjectPropertyAddress& a, std::uint32_t& size,
                                    void* data) override {
        // The value is read before the change, so the first reader still gets source 1 and later
        // ones get 2. The counter goes up before `setDataSource` runs, so a read triggered by that
        // call cannot set off another change.
        const audio::OSStatus status = ForwardingAudioBackend::getPropertyData(o, a, size, data);
        if (a.mSelector == audio::kAudioDevicePropertyDataSource && ++reads == 1) sim->setDataSource("speakers", 2);
        return status;
    }
};

TEST(Recorder, ARouteChangeBeforeStartedIsReportedOnceRightAfterIt) {
    RecordRig rig(machine());
    // Wraps the rig's own backend, so the rig and the recorder still act on the same devices. It
    // has to be in place before `setup()`, where the first read happens.
    audio::ScopedAudioBackend changing(std::make_shared<ChangingRoute>(rig.sim.backend));
    rig.recorder->setup();
    rig.run(0.5);
    const auto reports = rig.reports();
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports[1]["event"], "started");
    EXPECT_EQ(reports[1]["output_device"]["data_source_id"], 1);
    EXPECT_EQ(reports[2]["event"], "output_route_changed");
    EXPECT_EQ(reports[2]["output_device"]["data_source_id"], 2);
    // Nothing had been written to the system track when the source changed, so the offset is
    // exactly zero.
    EXPECT_EQ(reports[2]["track_offset_s"], 0.0);
    EXPECT_EQ(rig.named("output_route_changed").size(), 1u);
    rig.stop();
}

TEST(Recorder, TapReportsBecomeEventsAndAFatalTapErrorEndsTheRecordingNormally) {
    RecordRig rig(machine());
    rig.recorder->setup();
    rig.run(2.0);
    rig.sim.backend->setDefaultOutput("headphones");
    rig.run(1.0);
    const auto route = rig.named("output_route_changed");
    ASSERT_EQ(route.size(), 1u);
    EXPECT_EQ(route[0]["output_device"]["uid"], "headphones");
    // The tolerance of 0.2 s is two device cycles.
    EXPECT_NEAR(route[0]["track_offset_s"].get<double>(), 2.0, 0.2) << "system audio written before the change";
    EXPECT_EQ(rig.named("tap_format")[0]["reason"], "rebuild_device_change");
    EXPECT_EQ(rig.named("tap_rebuilt")[0]["reason"], "device_change");

    // The failure is armed first and the rate change then forces a rebuild that runs into it. Four
    // seconds leave room for all three attempts.
    rig.sim.fail(R"({"op": "tapCreate"})");
    rig.sim.backend->setSampleRate("headphones", 48000);
    rig.run(4.0);
    const auto errors = rig.named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["fatal"], true);
    // Only the beginning is compared, as `rfind` with position 0 tests for a prefix; the cause of
    // the last failure follows it.
    EXPECT_EQ(errors[0]["message"].get<std::string>().rfind("tap rebuild failed after 3 attempts: ", 0), 0u);
    // No stop was requested, so the fatal error itself must have set this. Teardown still has to
    // finish with a regular `stopped` event.
    EXPECT_TRUE(rig.recorder->isStopping());
    rig.recorder->teardown();
    EXPECT_EQ(rig.reports().back()["event"], "stopped");
}

// There is no output device, so the tap cannot start, but by then the microphone has been
// attached. `setup()` must undo that before it throws.
TEST(Recorder, AFailedTapStartLeavesNoTrackFilesAndNoCapture) {
    RecordRig rig(R"({"devices": [{"uid": "mic", "name": "Mic", "input": {"channels": 1}}], "defaultInput": "mic"})",
                  [](Recorder::Options& o) { o.scratchDirectory = std::filesystem::path(o.directory).parent_path() / "s"; });
    try {
        rig.recorder->setup();
        // Reached only if `setup()` returns. The exception is caught by hand so that its text can
        // be checked.
        ADD_FAILURE() << "set up";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "resolve default output device failed with OSStatus 560227702 ('!dev')");
    }
    EXPECT_THAT(names(rig.events()), ElementsAre("mic_attaching"));
    // No device callback may be left running, including the one of the microphone that had already
    // started.
    EXPECT_EQ(rig.sim.backend->runningIOProcCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(rig.dir.file("s/system.flac")));
    EXPECT_FALSE(std::filesystem::exists(rig.dir.file("s/mic.flac")));
}

TEST(Recorder, CloseFailuresAreFatalUnlessAnotherTrackHoldsAudio) {
    RecordRig rig(machine());
    rig.recorder->setup();
    rig.run(1.0);
    // The microphone's file disappears under the recorder: its close check fails, but the
    // system track holds audio, so the recording is not lost.
    std::filesystem::remove(rig.dir.file("meeting/mic.flac"));
    // No scratch folder is set here, so the tracks are written straight into the meeting folder,
    // which is where the file was removed.
    rig.stop();
    const auto errors = rig.named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["fatal"], false) << errors[0].dump();
    EXPECT_EQ(rig.reports().back()["event"], "stopped");
}

} // namespace
} // namespace tolvek::engine
