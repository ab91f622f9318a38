// Both capture sources on their own serial queues, against a simulation that runs on the
// real clock: work crosses threads, and stopping and destroying them mid-stream is clean.

#include "engine/Capture/MicInput.h"
#include "engine/Capture/SystemTap.h"
#include "platform/audio/AudioSystem.h"
#include "platform/audio/sim/SimAudioBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvek::engine {
namespace {

const char* const scenario = R"({
    "devices": [
        {"uid": "speakers", "name": "Speakers", "output": {"rate": 48000, "channels": 2}, "ioFrames": 480},
        {"uid": "mic", "name": "Mic", "input": {"rate": 44100, "channels": 1}, "ioFrames": 441,
         "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}}],
    "defaultOutput": "speakers", "defaultInput": "mic",
    "processes": [{"pid": 500, "bundleId": "com.example.Player", "outputDevices": ["speakers"],
                   "runningOutput": true, "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}}]})";

// Waits until `count` reaches `at least`. Five buffers take 50 ms of the simulation's clock,
// but a loaded machine under the sanitizers can hold the capture threads off for seconds.
bool reaches(const std::atomic<int>& count, int atLeast) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count.load() < atLeast && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count.load() >= atLeast;
}

TEST(CaptureRealTime, SourcesDeliverOnTheirQueuesAndStopCleanly) {
    auto sim = audio::sim::SimAudioBackend::startRealTime(audio::sim::SimScenario::parse(scenario));
    audio::ScopedAudioBackend scope(sim);
    std::atomic<int> tapBuffers{0};
    std::atomic<int> micBuffers{0};
    {
        SystemTap tap([&](const media::PcmBuffer&, std::uint64_t) { ++tapBuffers; });
        MicInput mic([](const std::string&) {}, [&](const media::PcmBuffer&, std::uint64_t) { ++micBuffers; });
        tap.start();
        mic.start(InputDevice{sim->deviceID("mic"), "mic", "Mic"});
        EXPECT_TRUE(reaches(tapBuffers, 5));
        EXPECT_TRUE(reaches(micBuffers, 5));
        mic.stop();
        const int micSoFar = micBuffers.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(micBuffers.load(), micSoFar) << "nothing is delivered after stop returns";
        // The tap is destroyed while running.
    }
    EXPECT_EQ(sim->tapCount(), 0u);
    EXPECT_EQ(sim->aggregateCount(), 0u);
    EXPECT_EQ(sim->listenerCount(), 0u);
    EXPECT_EQ(sim->runningIOProcCount(), 0u);
}

} // namespace
} // namespace tolvek::engine
