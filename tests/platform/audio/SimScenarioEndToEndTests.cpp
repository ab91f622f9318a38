// The repository's sample scenario, driven through the layer's own calls: the device list,
// a scripted unplug seen by listeners on a caller's queue, and timed I/O buffers.

#include "SimTestSupport.h"

#include "platform/audio/sim/SimAudioBackend.h"
#include "platform/dispatch/ManualQueue.h"
#include "tests/support/BuildPaths.h"

#include <cmath>
#include <numbers>

using namespace tolvek::audio;
using namespace tolvek::audio::sim;
using namespace tolvek::audio::testing;
using tolvek::dispatch::ManualQueue;

namespace {

std::shared_ptr<SimAudioBackend> loadBasic(std::shared_ptr<ManualAudioClock> clock) {
    return SimAudioBackend::create(SimScenario::load(tolvek::testing::sourceDir() + "/tests/fixtures/audio/basic.json"), clock);
}

std::vector<std::string> deviceUIDs(SimAudioBackend& sim) {
    std::vector<std::string> uids;
    for (AudioObjectID id : readIDs(sim, kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices))) {
        uids.push_back(readString(sim, id, at(kAudioDevicePropertyDeviceUID)));
    }
    return uids;
}

} // namespace

TEST(SimScenarioEndToEnd, BasicFixtureListsUnplugsAndDeliversTimedBuffers) {
    auto clock = std::make_shared<ManualAudioClock>();
    auto sim = loadBasic(clock);
    EXPECT_EQ(deviceUIDs(*sim), (std::vector<std::string>{"sim-builtin-mic", "sim-usb-headset", "sim-speakers"}));
    const AudioObjectID headset = sim->deviceID("sim-usb-headset");
    EXPECT_EQ(readValue<std::uint32_t>(*sim, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice)), headset);

    ManualQueue listenerQueue;
    ManualQueue ioQueue;
    int listChanges = 0;
    int livenessChanges = 0;
    ListenerToken listToken = 0;
    ListenerToken aliveToken = 0;
    ASSERT_EQ(sim->addPropertyListener(
                  kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), listenerQueue, [&] { ++listChanges; }, listToken),
              0);
    ASSERT_EQ(sim->addPropertyListener(
                  headset, at(kAudioDevicePropertyDeviceIsAlive), listenerQueue, [&] { ++livenessChanges; }, aliveToken),
              0);

    std::vector<Cycle> cycles;
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(sim->createIOProc(
                  headset, ioQueue,
                  [&](const AudioTimeStamp&, const AudioBufferList& input, const AudioTimeStamp& inputTime, AudioBufferList&,
                      const AudioTimeStamp&) { cycles.push_back(copyCycle(input, inputTime)); },
                  proc),
              0);
    const std::uint64_t started = clock->nowTicks();
    ASSERT_EQ(sim->startDevice(headset, proc), 0);

    // 441 frames at 44.1 kHz: one cycle every 10 ms, stamped 2 ms late by the device.
    sim->advance(0.25);
    ioQueue.runUntilIdle();
    ASSERT_EQ(cycles.size(), 25u);
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        EXPECT_EQ(cycles[i].inputHostTime, started + i * 10'000'000ull + 2'000'000ull);
        ASSERT_EQ(cycles[i].channels, (std::vector<std::uint32_t>{1, 1}));
        ASSERT_EQ(cycles[i].samples[0].size(), 441u);
        EXPECT_EQ(cycles[i].samples[0], cycles[i].samples[1]);
    }
    // The sine runs on without a seam from one cycle to the next.
    const double first = cycles[0].inputSampleTime;
    for (std::size_t i : {0u, 1u, 24u}) {
        for (std::size_t n : {0u, 1u, 440u}) {
            double frame = cycles[i].inputSampleTime + n;
            EXPECT_EQ(frame, first + i * 441 + n);
            EXPECT_NEAR(cycles[i].samples[0][n], 0.25 * std::sin(2 * std::numbers::pi * 1000 * frame / 44100), 1e-5);
        }
    }
    EXPECT_EQ(listChanges + livenessChanges, 0);

    // The scripted unplug at 0.5 s: listeners hear it on their queue, the device leaves the
    // list, reads as dead, its capture stops and the default input moves on.
    sim->advance(0.3);
    EXPECT_EQ(listChanges, 0) << "listeners run only on their own queue";
    listenerQueue.runUntilIdle();
    EXPECT_EQ(listChanges, 1);
    EXPECT_EQ(livenessChanges, 1);
    EXPECT_EQ(deviceUIDs(*sim), (std::vector<std::string>{"sim-builtin-mic", "sim-speakers"}));
    EXPECT_EQ(readValue<std::uint32_t>(*sim, headset, at(kAudioDevicePropertyDeviceIsAlive)), 0u);
    EXPECT_EQ(readValue<std::uint32_t>(*sim, kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice)),
              sim->deviceID("sim-builtin-mic"));
    ioQueue.runUntilIdle();
    EXPECT_EQ(cycles.size(), 50u) << "cycles end with the unplug";
    EXPECT_EQ(sim->runningIOProcCount(), 0u);

    // Replugged at 1.5 s: back in the list, at its place.
    sim->advance(1.0);
    listenerQueue.runUntilIdle();
    EXPECT_EQ(listChanges, 2);
    EXPECT_EQ(deviceUIDs(*sim), (std::vector<std::string>{"sim-builtin-mic", "sim-usb-headset", "sim-speakers"}));
    EXPECT_EQ(sim->removePropertyListener(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), listToken), 0);
    EXPECT_EQ(sim->removePropertyListener(headset, at(kAudioDevicePropertyDeviceIsAlive), aliveToken), 0);
    EXPECT_EQ(sim->destroyIOProc(headset, proc), 0);
}
