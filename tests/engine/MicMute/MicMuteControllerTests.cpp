/*
 * Runs the mute controller against simulated audio devices and compares the states it publishes,
 * in order and in number, with the expected ones. A scenario in JSON sets up the devices, the test
 * changes them through the simulation's backend or sends a command line, and the resulting
 * notifications wait on a manual queue until the test drains it. Several tests therefore call
 * start() and then discard the first published state, so that later comparisons see just what
 * their own step caused. The last test swaps the simulation for the built-in fixture devices,
 * which need no queue.
 */
#include "engine/MicMute/MicMuteCommand.h"
#include "engine/MicMute/MicMuteController.h"

#include "engine/Protocol/EventCoding.h"
#include "platform/dispatch/ManualQueue.h"
#include "tests/engine/support/SimFailures.h"

#include <gtest/gtest.h>

using namespace tolvek::engine;
using tolvek::audio::testing::ScopedSim;
using tolvek::protocol::MicMuteState;
using tolvek::protocol::MicMuteUnavailableReason;

namespace {

// Between them the devices cover an output without input, a settable mute in both positions, an
// input without a mute and a mute that cannot be set. Tests compare these uids, names and mute
// values literally, so a change here changes their expected states.
const char* kMicrophones = R"({
  "devices": [
    {"uid": "speakers", "name": "Speakers", "output": {"channels": 2}},
    {"uid": "builtin", "name": "Built-in Microphone", "input": {}, "mute": {"settable": true, "muted": false}},
    {"uid": "headset", "name": "Headset", "input": {}, "mute": {"settable": true, "muted": true}},
    {"uid": "webcam", "name": "Webcam", "input": {}},
    {"uid": "locked", "name": "Locked", "input": {}, "mute": {"settable": false, "muted": false}}
  ],
  "defaultInput": "builtin", "defaultOutput": "speakers"
})";

// A controller on the simulated devices, its listener calls on a test queue.
struct Harness {
    // Member order matters: the controller is created last, because it is given the queue and a
    // callback that appends to states, and it is released first, while both still exist.
    ScopedSim sim;
    tolvek::dispatch::ManualQueue queue;
    std::vector<MicMuteState> states;
    std::shared_ptr<MicMuteController> controller;

    // The callback captures this, so a harness has to stay where it was constructed for as long as
    // its controller can publish.
    explicit Harness(const std::string& scenario, std::vector<std::string> preferred = {})
        : sim(scenario), controller(MicMuteController::create(std::move(preferred), MicMuteDeviceAccess::production(queue),
                                                              [this](const MicMuteState& s) { states.push_back(s); })) {}
    // Some tests have already called stop() by the time this runs, so stopping twice has to be
    // harmless.
    ~Harness() { controller->stop(); }

    // The states published since the last call.
    std::vector<MicMuteState> published() {
        // Device notifications sit in the queue until it is run, so reading states without this
        // would miss changes the test has just made.
        queue.runUntilIdle();
        // Swapping in an empty list makes each call start afresh; a second call with nothing in
        // between returns an empty list.
        return std::exchange(states, {});
    }
    // Passes one line of standard input to the command handler. The result is empty when the line
    // was accepted; states the command caused are left for the next published().
    std::optional<tolvek::protocol::ErrorEvent> line(const std::string& text) {
        auto error = MicMuteCommand::handleLine(*controller, text);
        queue.runUntilIdle();
        return error;
    }
};

MicMuteState available(const std::string& uid, const std::string& name, bool muted) {
    return MicMuteState::available(uid, name, muted);
}
MicMuteState unavailable(const std::string& uid, const std::string& name, MicMuteUnavailableReason reason) {
    return MicMuteState::unavailable(uid, name, reason);
}
using States = std::vector<MicMuteState>;

} // namespace

TEST(MicMuteController, PublishesTheSelectedDevicesStateAtStart) {
    struct Case {
        std::vector<std::string> preferred;
        MicMuteState expected;
    };
    // The first preferred uid that is connected wins: with unplugged-usb, headset, builtin the
    // first is absent, so headset is taken. A connected device without a usable mute is still
    // selected and reported as unavailable, not passed over for the default.
    const Case cases[] = {
        {{}, available("builtin", "Built-in Microphone", false)},
        {{"headset"}, available("headset", "Headset", true)},
        {{"webcam"}, unavailable("webcam", "Webcam", MicMuteUnavailableReason::notExposed)},
        {{"locked"}, unavailable("locked", "Locked", MicMuteUnavailableReason::notSettable)},
        {{"unplugged-usb", "headset", "builtin"}, available("headset", "Headset", true)},
        {{"unplugged-usb"}, available("builtin", "Built-in Microphone", false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preferred.empty() ? "default" : c.preferred.front());
        Harness h(kMicrophones, c.preferred);
        h.controller->start();
        EXPECT_EQ(h.published(), States{c.expected});
    }
}

TEST(MicMuteController, WithoutAnInputDeviceReportsNoInputOnlyOnRequest) {
    // The one device with an input starts disconnected and the scenario names no default input, so
    // there is nothing to select either before or after the replug below.
    Harness h(R"({"devices": [{"uid": "speakers", "output": {"channels": 2}}, {"uid": "mic", "input": {}, "connected": false}],
                  "defaultOutput": "speakers"})");
    h.controller->start();
    const MicMuteState none = unavailable("", "", MicMuteUnavailableReason::noInput);
    EXPECT_EQ(h.published(), States{none});
    h.sim.backend->replug("mic"); // a device list change that still finds no default input
    EXPECT_EQ(h.published(), States{});
    // An unchanged state is not published again after a device change, but an explicit refresh
    // does repeat it.
    EXPECT_FALSE(h.line("refresh"));
    EXPECT_EQ(h.published(), States{none});
}

TEST(MicMuteController, FollowsMuteChangesOncePerChange) {
    Harness h(kMicrophones);
    h.controller->start();
    h.published();
    h.sim.backend->setMute("builtin", true);
    EXPECT_EQ(h.published(), States{available("builtin", "Built-in Microphone", true)});
    h.sim.backend->setMute("builtin", true);  // no change, no notification
    h.sim.backend->setMute("headset", false); // another device
    EXPECT_EQ(h.published(), States{});
    // The scenario has the headset muted, yet false is expected below: it was unmuted above while
    // not selected, so its mute must be read anew on selection.
    h.sim.backend->setDefaultInput("headset");
    EXPECT_EQ(h.published(), States{available("headset", "Headset", false)});
    h.sim.backend->setMute("builtin", false); // no longer listened to
    EXPECT_EQ(h.published(), States{});
}

TEST(MicMuteController, CarriesOutStandardInputCommands) {
    Harness h(kMicrophones);
    h.controller->start();
    h.published();
    EXPECT_FALSE(h.line("set-mic-mute 1"));
    EXPECT_EQ(h.published(), States{available("builtin", "Built-in Microphone", true)});
    EXPECT_FALSE(h.line("  set-mic-mute 1  "));
    EXPECT_EQ(h.published(), States{}) << "already muted";
    // Command words match in any letter case, and extra spaces around the uid are dropped.
    EXPECT_FALSE(h.line("SELECT-INPUT  locked "));
    EXPECT_EQ(h.published(), States{unavailable("locked", "Locked", MicMuteUnavailableReason::notSettable)});
    EXPECT_FALSE(h.line("set-mic-mute 0"));
    EXPECT_EQ(h.published(), States{}) << "a mute that cannot be set is ignored";
    // A blank line is no command and no error.
    EXPECT_FALSE(h.line(""));
    // The bad lines are a value other than 0 or 1, two missing arguments, a surplus argument and
    // an unknown word. None of them may publish a state or be fatal.
    for (const char* bad : {"set-mic-mute 2", "set-mic-mute", "select-input", "refresh now", "mute"}) {
        // The added space and tab must not show up in the message, which quotes the trimmed line.
        auto error = h.line(std::string(" ") + bad + "\t");
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->message, std::string("unknown command: ") + bad);
        EXPECT_FALSE(error->fatal);
    }
    EXPECT_EQ(h.published(), States{});
}

TEST(MicMuteController, ASelectedUIDThatIsNotConnectedFallsBackToTheDefault) {
    Harness h(kMicrophones);
    h.controller->start();
    h.published();
    h.line("select-input headset");
    EXPECT_EQ(h.published(), States{available("headset", "Headset", true)});
    h.line("select-input gone");
    EXPECT_EQ(h.published(), States{available("builtin", "Built-in Microphone", false)});
    // The selected uid is still absent, so the controller follows the default. Here noInput comes
    // with an empty uid and name, since no device was chosen at all.
    h.sim.backend->setDefaultInput("speakers"); // no input streams: not chosen
    EXPECT_EQ(h.published(), States{unavailable("", "", MicMuteUnavailableReason::noInput)});
}

TEST(MicMuteController, CommandFailuresAreReportedAndListenerFailuresShowAsNoInput) {
    Harness h(kMicrophones);
    h.controller->start();
    h.published();
    // A count of 1 uses the failure up on the first mute write.
    tolvek::testing::addFailures(h.sim, kMicrophones, R"({"op": "write", "selector": "mute", "status": "nope", "count": 1})");
    auto error = h.line("set-mic-mute 1");
    ASSERT_TRUE(error);
    // The status is its four characters read as one big-endian number: 'nope' is 0x6E6F7065, or
    // 1852797029.
    EXPECT_EQ(error->message, "mic mute control failed: write microphone mute failed with OSStatus 1852797029 ('nope')");
    EXPECT_FALSE(error->fatal);
    EXPECT_EQ(h.published(), States{});

    tolvek::testing::addFailures(h.sim, kMicrophones, R"({"op": "read", "device": "builtin", "selector": "mute", "count": 1})");
    // The change notification arrives, but reading the new value fails. The state turns to noInput
    // while keeping the uid and name of the device that is still selected.
    h.sim.backend->setMute("builtin", true);
    EXPECT_EQ(h.published(), States{unavailable("builtin", "Built-in Microphone", MicMuteUnavailableReason::noInput)});
    // The single read failure is spent, so the next change is read normally and the device becomes
    // available again.
    h.sim.backend->setMute("builtin", false);
    EXPECT_EQ(h.published(), States{available("builtin", "Built-in Microphone", false)});
}

// A mute listener that failed after a device change used to be retried only after the next
// device change, leaving mute changes of the selected device unreported until then.
TEST(MicMuteController, RetriesAFailedMuteListenerOnTheNextReload) {
    Harness h(kMicrophones);
    h.controller->start();
    h.published();
    tolvek::testing::addFailures(h.sim, kMicrophones, R"({"op": "listen", "device": "headset", "selector": "mute", "count": 1})");
    h.sim.backend->setDefaultInput("headset");
    EXPECT_EQ(h.published(), States{unavailable("headset", "Headset", MicMuteUnavailableReason::noInput)});
    h.sim.backend->unplug("webcam"); // any reload
    EXPECT_EQ(h.published(), States{available("headset", "Headset", true)});
    // The state published after the reload could come from a plain read; this change is reported
    // only if the mute listener is really in place.
    h.sim.backend->setMute("headset", false);
    EXPECT_EQ(h.published(), States{available("headset", "Headset", false)});
}

TEST(MicMuteController, StartFailsWhenItCannotListen) {
    Harness h(kMicrophones);
    // Selectors are four characters long, so the trailing space in "dIn " is part of the name.
    tolvek::testing::addFailures(h.sim, kMicrophones, R"({"op": "listen", "object": "system", "selector": "dIn ", "status": "!obj"})");
    try {
        h.controller->start();
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "listen to microphone mute failed with OSStatus 560947818 ('!obj')");
    }
    h.controller->stop();
    EXPECT_EQ(h.sim.backend->listenerCount(), 0u) << "the first system listener is taken away again";
    EXPECT_EQ(h.published(), States{});
}

TEST(MicMuteController, StopRemovesEveryListener) {
    Harness h(kMicrophones);
    h.controller->start();
    // Two listeners on the system, for the device list and the default input, and one on the
    // selected device's mute.
    EXPECT_EQ(h.sim.backend->listenerCount(), 3u);
    h.controller->stop();
    EXPECT_EQ(h.sim.backend->listenerCount(), 0u);
    h.line("refresh");
    h.sim.backend->setMute("builtin", true);
    h.published();
    EXPECT_EQ(h.published(), States{}); // only the start's state was ever published
}

TEST(MicMuteController, FixtureDevices) {
    struct Case {
        std::vector<std::string> preferred;
        MicMuteState expected;
    };
    const Case cases[] = {
        {{}, available("fixture-input-1", "Fixture Microphone", false)},
        {{"fixture-input-no-mute"}, unavailable("fixture-input-no-mute", "Fixture No Mute", MicMuteUnavailableReason::notExposed)},
        {{"other", "fixture-input-1"}, unavailable("", "", MicMuteUnavailableReason::noInput)},
    };
    for (const Case& c : cases) {
        std::vector<MicMuteState> states;
        auto controller = MicMuteController::create(c.preferred, MicMuteDeviceAccess::fixture(),
                                                    [&](const MicMuteState& s) { states.push_back(s); });
        // The fixture calls the listener directly, so states can be compared without draining a
        // queue.
        controller->start();
        MicMuteCommand::handleLine(*controller, "set-mic-mute 1");
        if (c.preferred.empty()) {
            // The extra parentheses keep the comma inside the braces from splitting the macro's
            // arguments. Only this case has a mute to set, so the command adds a second state here
            // and none in the others.
            EXPECT_EQ(states, (States{c.expected, available("fixture-input-1", "Fixture Microphone", true)}));
        } else {
            EXPECT_EQ(states, States{c.expected});
        }
        controller->stop();
    }
}
