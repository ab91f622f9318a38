/*
 * Checks which microphones are offered and which one is picked, against a simulated sound system.
 * Each test sets up a `Sim` before calling `Devices`, then changes the default input, injects a
 * failure or advances the simulation to see the next answer change. `inputDevices` skips a device
 * it cannot read, while `selectedInput` goes through the preferences in order and falls back to
 * the default input. The last test runs both on a scenario file shared with the source tree.
 */
#include "engine/Devices.h"

#include "engine/Capture/AudioError.h"
#include "tests/platform/audio/SimTestSupport.h"
#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>

using namespace tolvek::audio;
using namespace tolvek::engine;
using tolvek::audio::sim::SimScenario;

namespace {

using Sim = tolvek::audio::testing::ScopedSim;

// The simulation assigns the object id, so the expected value looks it up instead of fixing a
// number.
InputDevice device(const Sim& sim, const std::string& uid, const std::string& name) { return InputDevice{sim.id(uid), uid, name}; }

// Keeps the order, so comparing the result also checks the order of the list.
std::vector<std::string> uids(const std::vector<InputDevice>& devices) {
    std::vector<std::string> result;
    for (const auto& d : devices) result.push_back(d.uid);
    return result;
}

// Five of the seven devices drop out, each for its own reason: `speakers` has no input, `blank`
// loses its UID in the test, `nameless` and `flaky` each have a read that fails, and `unplugged`
// is not connected. That leaves `mic` and `headset`.
const char* kMachine = R"({
  "devices": [
    {"uid": "speakers", "name": "Speakers", "output": {"channels": 2}},
    {"uid": "mic", "name": "Microphone", "input": {}},
    {"uid": "blank", "name": "No UID", "input": {}},
    {"uid": "nameless", "input": {}},
    {"uid": "unplugged", "name": "Unplugged", "input": {}, "connected": false},
    {"uid": "flaky", "name": "Flaky", "input": {}},
    {"uid": "headset", "name": "Headset", "input": {"channels": 2, "interleaved": false}, "output": {"channels": 2}}
  ],
  "defaultInput": "headset",
  "defaultOutput": "speakers",
  "failures": [{"op": "read", "device": "nameless", "selector": "lnam"},
               {"op": "read", "device": "flaky", "selector": "slay"}]
})";

} // namespace

TEST(Devices, InputDevicesAreTheReadableLiveInputsInListOrder) {
    // Scenario files insist on UIDs; a device that reports an empty one is made in code.
    SimScenario scenario = SimScenario::parse(kMachine);
    // Index 2 is the `blank` entry, so inserting a device before it in `kMachine` would empty the
    // wrong UID.
    scenario.devices[2].uid = "";
    Sim sim(std::move(scenario));
    EXPECT_EQ(uids(Devices::inputDevices()), (std::vector<std::string>{"mic", "headset"}));
    EXPECT_EQ(Devices::inputDevices().back(), device(sim, "headset", "Headset"));
}

TEST(Devices, InputDevicesFailOnlyWhenTheListCannotBeRead) {
    Sim sim(R"({"devices": [{"uid": "mic", "input": {}}],
                "failures": [{"op": "size", "object": "system", "selector": "dev#", "status": "!obj"}]})");
    try {
        Devices::inputDevices();
        FAIL() << "no error";
    } catch (const AudioError& e) {
        EXPECT_EQ(e.description(), "read device list failed with OSStatus 560947818 ('!obj')");
    }
}

TEST(Devices, SelectedInputWithoutPreferencesIsTheDefaultWhateverItsStreams) {
    Sim sim(R"({"devices": [{"uid": "speakers", "name": "Speakers", "output": {"channels": 2}},
                            {"uid": "mic", "name": "Microphone", "input": {}}],
                "defaultInput": "speakers"})");
    // The speakers have no input stream and are still returned: without preferences the default is
    // taken as it is.
    EXPECT_EQ(Devices::selectedInput({}), device(sim, "speakers", "Speakers"));
    // An empty UID clears the default, which gives no selection rather than an error.
    sim.backend->setDefaultInput("");
    EXPECT_EQ(Devices::selectedInput({}), std::nullopt);
    sim.backend->setDefaultInput("mic");
    // The failure applies to a single read. Here the name belongs to the one device asked for, so
    // its failure reaches the caller, while `inputDevices` would skip the device.
    sim.fail(R"({"op": "read", "selector": "lnam", "count": 1})");
    try {
        Devices::selectedInput({});
        FAIL() << "no error";
    } catch (const AudioError& e) {
        EXPECT_EQ(e.operation, "read object name");
    }
}

TEST(Devices, SelectedInputWithPreferencesChoosesAmongConnectedInputs) {
    Sim sim(R"({"devices": [{"uid": "speakers", "name": "Speakers", "output": {"channels": 2}},
                            {"uid": "usb", "name": "USB Mic", "input": {}},
                            {"uid": "mic", "name": "Microphone", "input": {}}],
                "defaultInput": "mic"})");
    struct Case {
        std::vector<std::string> preferred;
        std::optional<std::string> selected;
    };
    // Preferences are tried in order and absent ones passed over: `gone`, `usb`, `mic` gives
    // `usb`. When none fits, the default `mic` is taken.
    const Case cases[] = {
        {{"usb"}, "usb"},
        {{"gone", "usb", "mic"}, "usb"},
        {{"gone"}, "mic"},
        {{"speakers"}, "mic"}, // a preferred device without input never wins
    };
    for (const Case& c : cases) {
        auto selected = Devices::selectedInput(c.preferred);
        // Turns the result into an optional UID, so a missing selection fails the comparison
        // instead of being dereferenced.
        EXPECT_EQ(selected ? std::optional(selected->uid) : std::nullopt, c.selected);
    }
    // A default that is not an input device is no fallback.
    sim.backend->setDefaultInput("speakers");
    EXPECT_EQ(Devices::selectedInput({"gone"}), std::nullopt);
    // Only the device list and the default-input read fail the call.
    sim.fail(R"({"op": "read", "selector": "dIn ", "count": 1})");
    // `usb` is connected and preferred, yet the call throws: a matching preference does not hide a
    // failed read of the default.
    EXPECT_THROW(Devices::selectedInput({"usb"}), AudioError);
}

TEST(Devices, FollowTheSampleScenarioThroughAnUnplug) {
    // The path starts from the source directory, so the test does not depend on where it is run
    // from.
    Sim sim(SimScenario::load(tolvek::testing::sourceDir() + "/tests/fixtures/audio/basic.json"));
    EXPECT_EQ(uids(Devices::inputDevices()), (std::vector<std::string>{"sim-builtin-mic", "sim-usb-headset"}));
    EXPECT_EQ(Devices::selectedInput({})->uid, "sim-usb-headset");
    // Moves the simulation on by 0.75 seconds, by which time the scenario has unplugged the
    // headset.
    sim.backend->advance(0.75);
    EXPECT_EQ(uids(Devices::inputDevices()), (std::vector<std::string>{"sim-builtin-mic"}));
    // The preferred headset was also the default before. The built-in microphone is now the only
    // input left, and the selection falls back to it.
    EXPECT_EQ(Devices::selectedInput({"sim-usb-headset"})->uid, "sim-builtin-mic");
}
