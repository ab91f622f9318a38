/*
 * Runs a recorder against a simulated audio backend and checks which microphone it records when
 * inputs are missing, refused, lost, plugged back in or chosen by the user. A scenario is JSON
 * text, usually from `microphoneMachine`, and `preferring` fills in the options. After `setup()`
 * the tests change the backend or send a command, then call `rig.run`, because reactions are
 * expected only once simulated time has passed. Results are read back from the reported events, by
 * name or in order. Where a test compares frame counts at the end, both tracks must be equally
 * long however often the microphone was away.
 */
#include "RecordTestSupport.h"

#include <gmock/gmock.h>

namespace tolvek::engine {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::RecordRig;

// Speakers playing a tone and microphones A, B and D (the default input). `extra` adds
// top-level keys; `a` and `b` replace the two microphones' extra keys.
std::string microphoneMachine(const std::string& a = "", const std::string& b = "", const std::string& extra = "") {
    // `more` is pasted in verbatim behind the signal object, so it has to be empty or start with a
    // comma: `, "connected": false` yields `... 0.25}, "connected": false}`. The uid and name are
    // not escaped either and must not contain quotes.
    auto mic = [](const std::string& uid, const std::string& name, const std::string& more) {
        return R"({"uid": ")" + uid + R"(", "name": ")" + name +
               R"(", "input": {"rate": 48000, "channels": 1}, "ioFrames": 4800,
                  "signal": {"type": "sine", "frequency": 300, "amplitude": 0.25})" +
               more + "}";
    };
    // `extra` lands behind the closing bracket of `processes`, so it too needs a leading comma. D
    // takes no extra keys, so it stays an ordinary input that the recorder can fall back to.
    return R"({"devices": [
        {"uid": "speakers", "name": "Speakers", "output": {"rate": 48000, "channels": 2}, "ioFrames": 4800},
        )" +
           mic("A", "Mic A", a) + "," + mic("B", "Mic B", b) + "," + mic("D", "Desk Mic", "") + R"(],
      "defaultOutput": "speakers", "defaultInput": "D",
      "processes": [{"pid": 500, "bundleId": "com.example.Player", "outputDevices": ["speakers"],
                     "runningOutput": true, "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}}])" +
           extra + "}";
}

// The returned function captures its arguments by value, because it is called after this one has
// returned. It sets both fields, so a test that passes only uids gets automatic switching turned
// off.
auto preferring(std::vector<std::string> uids, bool autoSwitch = false) {
    return [uids, autoSwitch](Recorder::Options& o) {
        o.preferredInputUIDs = uids;
        o.autoSwitchInput = autoSwitch;
    };
}

// `reports()` leaves out the periodic `level` events. An exact list of names can therefore be
// compared without counting how many levels the run produced.
std::vector<std::string> reportNames(const RecordRig& rig) {
    std::vector<std::string> out;
    for (const json& e : rig.reports()) out.push_back(e["event"]);
    return out;
}

// `at(0)` throws when nothing was started, which fails the test with an exception instead of
// reading past an empty list.
json startedOf(const RecordRig& rig) { return rig.named("started").at(0); }

// The order tried is the preferred uids, then the default input. An input that is not connected is
// skipped without an attempt, while one that fails to start has been attempted and so shows up
// both in `mic_attaching` and in `mic_skipped`.
TEST(RecorderMicrophone, SetupTriesPreferredInputsThenTheDefaultAndNamesThoseSkipped) {
    struct Case {
        const char* name;
        std::string scenario;
        std::vector<std::string> preferred;
        std::vector<std::string> attaching; // mic_attaching uids
        std::string device;
        json skipped;
    };
    // In the first case B starts, so the default D is never reached. In the second, B is passed
    // over because it is neither preferred nor the default. The status text is the four characters
    // read as one big-endian number: 'nope' is 0x6E6F7065, which is 1852797029. An absent input
    // has no name to report, so its entry carries only the uid and the reason.
    const Case cases[] = {
        {"A not connected",
         microphoneMachine(R"(, "connected": false)"),
         {"A", "B"},
         {"B"},
         "Mic B",
         json::parse(R"([{"uid": "A", "reason": "not_connected"}])")},
        {"A fails to start",
         microphoneMachine("", "", R"(, "failures": [{"op": "deviceStart", "device": "A", "status": "nope"}])"),
         {"A"},
         {"A", "D"},
         "Desk Mic",
         json::parse(R"x([{"uid": "A", "name": "Mic A",
                          "reason": "start_failed: start microphone device failed with OSStatus 1852797029 ('nope')"}])x")},
        {"no preferences", microphoneMachine(), {}, {"D"}, "Desk Mic", json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordRig rig(c.scenario, preferring(c.preferred));
        rig.recorder->setup();
        // The uids are kept in event order, so the comparison checks the sequence of attempts as
        // well as which inputs were tried.
        std::vector<std::string> attaching;
        for (const json& e : rig.named("mic_attaching")) attaching.push_back(e["uid"]);
        EXPECT_EQ(attaching, c.attaching);
        const json started = startedOf(rig);
        EXPECT_EQ(started["mic_device"], c.device);
        EXPECT_EQ(started["mic_skipped"], c.skipped);
        rig.stop();
    }
}

// A missing microphone must not stop the recording of the call: the error is not fatal, `started`
// still follows, and the microphone track is filled with silence.
TEST(RecorderMicrophone, WithoutAMicrophoneTheCallIsRecordedAlone) {
    struct Case {
        const char* name;
        std::string scenario;
        const char* message;
    };
    // There is neither an input device nor a `defaultInput` key here, so resolving the default
    // input is what fails.
    const std::string noDefault = R"({"devices": [
        {"uid": "speakers", "name": "Speakers", "output": {"rate": 48000, "channels": 2}, "ioFrames": 4800}],
      "defaultOutput": "speakers",
      "processes": [{"pid": 500, "bundleId": "p", "outputDevices": ["speakers"], "runningOutput": true,
                     "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}}]})";
    const Case cases[] = {
        {"no input", noDefault,
         "microphone capture unavailable: resolve microphone input device failed with OSStatus 560227702 ('!dev')"},
        {"access denied", microphoneMachine("", "", R"(, "permissions": {"microphone": "denied"})"),
         "microphone access denied; recording the call only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordRig rig(c.scenario);
        rig.recorder->setup();
        // The exact list also shows that no `mic_attaching` is reported: both cases give up before
        // an input is attached.
        EXPECT_THAT(reportNames(rig), ElementsAre("error", "started"));
        EXPECT_EQ(rig.named("error")[0], json({{"event", "error"}, {"message", c.message}, {"fatal", false}}));
        const json started = startedOf(rig);
        EXPECT_EQ(started["mic_device"], "none");
        EXPECT_EQ(started["mic_device_uid"], "");
        EXPECT_EQ(started["mic_device_transport"], "other");
        // Twelve seconds go past the 5 s deadline of the start gate and leave time for the health
        // report that follows.
        rig.run(12.0);
        // With no first microphone buffer the gate can open only by its deadline. The count must
        // be exactly one, and the text must match the whole log line including its newline.
        EXPECT_EQ(std::count(rig.lines.begin(), rig.lines.end(),
                             "[start-gate] deadline release after 5.0s system_first_buffer=true mic_first_buffer=false\n"),
                  1);
        EXPECT_EQ(rig.named("track_health"),
                  std::vector<json>{json::parse(R"({"event": "track_health", "mic": "no_buffers", "system": "ok"})")})
            << "the missing microphone is reported once";
        const json stopped = rig.stop();
        // Audio that arrived before the gate opened has to be kept. Twelve seconds are 576000
        // frames and the limit is 528000; had the first 5 s been thrown away, at most 336000 could
        // be there.
        EXPECT_GT(stopped["system_frames_written"].get<std::int64_t>(), 48000 * 11);
        EXPECT_EQ(stopped["mic_frames_written"], stopped["system_frames_written"]) << "padded with silence";
    }
}

// Goes through three losses in a row: one with another preferred input left, one with nothing
// left, and one where the recorded input itself returns.
TEST(RecorderMicrophone, ALostMicrophoneFallsBackWithoutResettingHealth) {
    RecordRig rig(microphoneMachine(), preferring({"A", "B"}));
    rig.recorder->setup();
    rig.run(1.0);
    rig.sim.backend->unplug("A");
    rig.run(1.0);
    const auto changed = rig.named("mic_changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["reason"], "device_lost");
    EXPECT_EQ(changed[0]["mic_device_uid"], "B");
    // Changing to another input must not start the health reporting afresh, so the switch alone
    // produces no `track_health` event.
    EXPECT_TRUE(rig.named("track_health").empty());

    // Nothing left to fall back to: reported; a preferred input plugged in later is taken.
    rig.sim.backend->unplug("B");
    // D was never recorded, but as the default input it would be the next choice. It has to go as
    // well, before time runs on, for the fallback to find nothing.
    rig.sim.backend->unplug("D");
    rig.run(1.0);
    EXPECT_EQ(rig.named("error").back()["message"], "microphone fallback unavailable: no connected input");
    rig.sim.backend->replug("A");
    rig.run(1.0);
    EXPECT_EQ(rig.named("mic_changed").back()["mic_device_uid"], "A");
    // The reason still names the loss that left the recording without an input.
    // `preferred_available` belongs to automatic switching, which is off in this test.
    EXPECT_EQ(rig.named("mic_changed").back()["reason"], "device_lost");

    // The recorded input itself goes with nothing left, and comes back: its capture went
    // with it, so it is taken up again.
    rig.sim.backend->unplug("A");
    rig.run(1.0);
    EXPECT_EQ(rig.named("error").back()["message"], "microphone fallback unavailable: no connected input");
    // The last `mic_changed` already names A from the step before, so looking at it alone would
    // prove nothing. Only a count that grows by one shows that A was attached again.
    const std::size_t changes = rig.named("mic_changed").size();
    rig.sim.backend->replug("A");
    rig.run(1.0);
    ASSERT_EQ(rig.named("mic_changed").size(), changes + 1);
    EXPECT_EQ(rig.named("mic_changed").back()["mic_device_uid"], "A");
    const json stopped = rig.stop();
    EXPECT_EQ(stopped["mic_frames_written"], stopped["system_frames_written"]);
}

// The device list can show the recorded input gone and back before its own liveness
// report arrives, or without one ever arriving: a listing without it is enough to take it
// up again when it returns, each time it comes back.
TEST(RecorderMicrophone, TheRecordedInputIsTakenUpAgainWhenAListingMissedIt) {
    // Each case takes away one way of noticing that the recorded input is gone, so the device
    // listing has to be enough.
    struct Case {
        const char* name;
        std::string scenario;
        std::function<void(Recorder::Options&)> adjust;
    };
    const Case cases[] = {
        {"its liveness listener is refused",
         microphoneMachine("", "", R"(, "failures": [{"op": "listen", "device": "A", "selector": "livn"}])"), preferring({"A"})},
        {"its capture still counts as live", microphoneMachine(),
         [](Recorder::Options& o) {
             // The replaced check claims the capture is live whatever happens to A. A recorder
             // that trusted it alone would never attach A again.
             o.preferredInputUIDs = {"A"};
             o.micRefreshOperations.isCaptureLive = [] { return true; };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordRig rig(c.scenario, c.adjust);
        rig.recorder->setup();
        EXPECT_EQ(startedOf(rig)["mic_device_uid"], "A");
        // With B and D gone there is no fallback, so losing A leaves nothing recorded. Their
        // removal also changes the device list while A stays, which must not cause A to be
        // attached a second time.
        rig.sim.backend->unplug("B");
        rig.sim.backend->unplug("D");
        rig.run(1.0);
        EXPECT_TRUE(rig.named("mic_changed").empty()) << "an input that stays is not attached again";

        // The second round shows that the first return leaves no state behind that blocks the next
        // one. The number of `mic_changed` events has to equal the round: one after the first, two
        // after the second.
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            rig.sim.backend->unplug("A");
            rig.run(1.0);
            ASSERT_FALSE(rig.named("error").empty());
            EXPECT_EQ(rig.named("error").back()["message"], "microphone fallback unavailable: no connected input");
            rig.sim.backend->replug("A");
            rig.run(1.0);
            const auto changed = rig.named("mic_changed");
            ASSERT_EQ(changed.size(), static_cast<std::size_t>(round)) << "the returning input is not taken up";
            EXPECT_EQ(changed.back()["mic_device_uid"], "A");
            EXPECT_EQ(changed.back()["reason"], "device_lost");
            // One more second yields levels measured after the return. A sine of amplitude 0.25
            // peaks at about -12 dBFS and has an RMS of about -15 dBFS, so a limit of -30 tells it
            // clearly from silence by either measure.
            rig.run(1.0);
            EXPECT_GT(rig.named("level").back()["mic_dbfs"].get<double>(), -30.0) << "A is heard again";
        }
        const json stopped = rig.stop();
        EXPECT_EQ(stopped["mic_frames_written"], stopped["system_frames_written"]);
    }
}

// Without preferences the default input is recorded, and a sound server may make an input
// that is back (or newly plugged in) the default only after listing it: with nothing
// recorded, the new default is taken up when it comes.
TEST(RecorderMicrophone, WithNothingRecordedAnInputIsTakenUpWhenItBecomesTheDefault) {
    for (const char* returning : {"D", "B"}) {
        SCOPED_TRACE(returning);
        RecordRig rig(microphoneMachine());
        rig.recorder->setup();
        EXPECT_EQ(startedOf(rig)["mic_device_uid"], "D");
        // Being the default matters only when an input is being chosen. While D is alive, a new
        // default changes nothing.
        rig.sim.backend->setDefaultInput("A");
        rig.run(1.0);
        EXPECT_TRUE(rig.named("mic_changed").empty()) << "a new default does not replace a live input";

        // A is the default by now and has to leave together with the other two, or it would serve
        // as the fallback.
        for (const char* uid : {"A", "B", "D"}) rig.sim.backend->unplug(uid);
        rig.run(1.0);
        ASSERT_FALSE(rig.named("error").empty());
        EXPECT_EQ(rig.named("error").back()["message"], "microphone fallback unavailable: no connected input");
        // Plugging in and becoming the default are two steps with time between them, so that the
        // listing alone is seen to have no effect before the default arrives.
        rig.sim.backend->replug(returning);
        rig.run(1.0);
        EXPECT_TRUE(rig.named("mic_changed").empty()) << "listed, not yet the default";
        rig.sim.backend->setDefaultInput(returning);
        rig.run(1.0);
        const auto changed = rig.named("mic_changed");
        ASSERT_EQ(changed.size(), 1u) << "the new default is not taken up";
        EXPECT_EQ(changed[0]["mic_device_uid"], returning);
        EXPECT_EQ(changed[0]["reason"], "device_lost");
        rig.run(1.0);
        EXPECT_GT(rig.named("level").back()["mic_dbfs"].get<double>(), -30.0);
        const json stopped = rig.stop();
        EXPECT_EQ(stopped["mic_frames_written"], stopped["system_frames_written"]);
    }
}

// Automatic switching is on and A starts out disconnected, so B is recorded first. Each return of
// A starts a wait of its own.
TEST(RecorderMicrophone, AnAutomaticSwitchWaitsThreeSecondsAndIsCancelledWhenTheInputLeaves) {
    RecordRig rig(microphoneMachine(R"(, "connected": false)"), preferring({"A", "B"}, true));
    rig.recorder->setup();
    EXPECT_EQ(startedOf(rig)["mic_device_uid"], "B");
    rig.run(1.0);
    rig.sim.backend->replug("A");
    rig.run(2.0);
    rig.sim.backend->unplug("A"); // before the 3 s are up
    // Five seconds reach well beyond the moment the wait would have ended, 1 s after the unplug,
    // so a wait that was not cancelled would show here.
    rig.run(5.0);
    EXPECT_TRUE(rig.named("mic_changed").empty());

    rig.sim.backend->replug("A");
    // The two runs enclose the deadline: 2.875 s is just short of 3 s and 3.125 s just past it. If
    // the 2 s from the earlier visit still counted, the switch would already come after 1 s.
    rig.run(2.875);
    EXPECT_TRUE(rig.named("mic_changed").empty());
    rig.run(0.25);
    const auto changed = rig.named("mic_changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["reason"], "preferred_available");
    EXPECT_EQ(changed[0]["mic_device_uid"], "A");
    rig.stop();
}

// B is connected but refuses to start, so a switch to it gets as far as giving up A and has to
// bring A back.
TEST(RecorderMicrophone, UserSwitchesAndAFailedSwitchRollsBack) {
    RecordRig rig(microphoneMachine("", "", R"(, "failures": [{"op": "deviceStart", "device": "B", "status": "nope"}])"),
                  preferring({"A"}));
    rig.recorder->setup();
    rig.run(1.0);
    rig.recorder->handle(protocol::Command::switchInput("A")); // already recorded: nothing
    rig.recorder->handle(protocol::Command::switchInput("Z"));
    rig.recorder->handle(protocol::Command::switchInput("B"));
    rig.run(1.0);
    // Three commands add just two errors: naming the input already recorded reports nothing. The
    // single `mic_attaching` dates from `setup()`; the failed switch does not add one.
    EXPECT_THAT(reportNames(rig), ElementsAre("mic_attaching", "started", "error", "error"));
    const auto errors = rig.named("error");
    EXPECT_EQ(errors[0]["message"], "input not connected: Z");
    EXPECT_EQ(errors[1]["message"], "microphone switch failed: start microphone device failed with OSStatus 1852797029 ('nope')");
    const double before = rig.named("level").back()["mic_dbfs"];
    rig.run(1.0);
    // A fresh second is measured after the rollback, since an error message alone does not show
    // that A is being recorded again. `before` is only printed if this fails.
    EXPECT_GT(rig.named("level").back()["mic_dbfs"].get<double>(), -30.0) << "A records again" << before;

    // A failed switch must not block a later one, and D can be chosen although it is not among the
    // preferred uids.
    rig.recorder->handle(protocol::Command::switchInput("D"));
    rig.run(1.0);
    const auto changed = rig.named("mic_changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["reason"], "user");
    EXPECT_EQ(changed[0]["mic_device_uid"], "D");
    const json stopped = rig.stop();
    EXPECT_EQ(stopped["mic_frames_written"], stopped["system_frames_written"]);
}

} // namespace
} // namespace tolvek::engine
