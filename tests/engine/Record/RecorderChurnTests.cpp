#include "RecordTestSupport.h"

namespace tolvek::engine {
namespace {

using nlohmann::json;
using testing::RecordRig;

// Ten simulated minutes with the devices changing under the recording (every outage under
// 30 s): output device switches, a rate change, lost microphones and a tap that stays
// silent until the watchdog rebuilds it. No frame may be lost: both tracks are as long as
// the simulated time since capture began, within one cycle plus what each new converter
// holds back.
TEST(RecorderChurn, TenMinutesOfDeviceChurnLoseNoFrame) {
    RecordRig rig(R"({"devices": [
        {"uid": "speakers", "name": "Speakers", "output": {"rate": 48000, "channels": 2}, "ioFrames": 4800},
        {"uid": "headphones", "name": "Headphones", "transport": "usb", "output": {"rate": 44100, "channels": 2},
         "ioFrames": 4410},
        {"uid": "A", "name": "Mic A", "input": {"rate": 48000, "channels": 1}, "ioFrames": 4800,
         "signal": {"type": "sine", "frequency": 300, "amplitude": 0.25}},
        {"uid": "B", "name": "Mic B", "input": {"rate": 44100, "channels": 2, "interleaved": false}, "ioFrames": 4410,
         "signal": {"type": "sine", "frequency": 200, "amplitude": 0.25}}],
      "defaultOutput": "speakers", "defaultInput": "A",
      "processes": [{"pid": 500, "bundleId": "p", "outputDevices": ["speakers", "headphones"], "runningOutput": true,
                     "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}}],
      "events": [
        {"at": 60, "type": "unplug", "device": "A"}, {"at": 80, "type": "replug", "device": "A"},
        {"at": 120, "type": "defaultOutput", "device": "headphones"},
        {"at": 200, "type": "defaultOutput", "device": "speakers"},
        {"at": 300, "type": "sampleRate", "device": "speakers", "rate": 44100},
        {"at": 400, "type": "unplug", "device": "B"}, {"at": 410, "type": "replug", "device": "B"}]})",
                  [](Recorder::Options& o) {
                      o.preferredInputUIDs = {"A", "B"};
                  });
    const std::uint64_t begin = rig.sim.backend->nowTicks();
    rig.recorder->setup();
    rig.run(500);
    rig.sim.fail(R"({"op": "tapSilent", "count": 1})");
    rig.sim.backend->setSampleRate("speakers", 48000);
    rig.run(100);
    const double seconds = static_cast<double>(rig.sim.backend->nowTicks() - begin) * 1e-9;
    const json stopped = rig.stop();

    const auto rebuilt = rig.named("tap_rebuilt");
    ASSERT_EQ(rebuilt.size(), 5u) << "two output switches, two rate changes, one silent tap";
    EXPECT_EQ(rebuilt.back()["reason"], "no_buffers_10s");
    EXPECT_EQ(rig.named("mic_changed").size(), 2u);
    EXPECT_TRUE(rig.named("error").empty()) << rig.named("error").front().dump();

    const double expected = seconds * 48000.0;
    const double tolerance = 4800.0 + 7 * 200.0; // one cycle, and the converter delay per new device layout
    EXPECT_EQ(stopped["mic_frames_written"], stopped["system_frames_written"]);
    const double system = stopped["system_frames_written"].get<double>();
    EXPECT_NEAR(system, expected, tolerance) << "short by " << expected - system << " frames";
    RecordProperty("frames_short", std::to_string(expected - system));
}

} // namespace
} // namespace tolvek::engine
