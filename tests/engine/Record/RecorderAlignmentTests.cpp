// The two tracks of a recording stay aligned whatever rate and cycle length the devices
// run at: both capture the same slow sine (the simulated sound system gives every device
// the same signal for the same moment), and the phase of that sine in each track shows how
// far apart the tracks are. Devices not at 48 kHz go through a resampler that holds audio
// back; the time of each block must be the time of its first frame all the same, at the
// start, after a switch to such a microphone, and after a tap rebuild onto such an output.
#include "RecordTestSupport.h"

#include "platform/media/FlacReader.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>

namespace tolvek::engine {
namespace {

using testing::RecordRig;

constexpr double kTolerance = 96; // frames at 48 kHz: 2 ms

struct Device {
    double rate;  // Hz
    double cycle; // seconds
    int ioFrames() const { return std::max(1, static_cast<int>(std::lround(rate * cycle))); }
};

std::string stream(const Device& d) {
    std::ostringstream out;
    out << R"({"rate": )" << d.rate << R"(, "channels": )";
    return out.str();
}

// Speakers and headphones (outputs), microphones A and B; the player and both microphones
// sound a 1 Hz sine. Recording starts on the speakers and A.
std::string machine(const Device& speakers, const Device& headphones, const Device& a, const Device& b) {
    auto output = [](const char* uid, const Device& d) {
        return std::string(R"({"uid": ")") + uid + R"(", "name": ")" + uid + R"(", "output": )" + stream(d) + "2}" +
               R"(, "ioFrames": )" + std::to_string(d.ioFrames()) + "}";
    };
    auto input = [](const char* uid, const Device& d) {
        return std::string(R"({"uid": ")") + uid + R"(", "name": ")" + uid + R"(", "input": )" + stream(d) + "1}" +
               R"(, "ioFrames": )" + std::to_string(d.ioFrames()) +
               R"(, "signal": {"type": "sine", "frequency": 1, "amplitude": 0.5}})";
    };
    return R"({"devices": [)" + output("speakers", speakers) + "," + output("headphones", headphones) + "," + input("A", a) + "," +
           input("B", b) + R"(],
      "defaultOutput": "speakers", "defaultInput": "A",
      "processes": [{"pid": 500, "bundleId": "com.example.Player", "outputDevices": ["speakers", "headphones"],
                     "runningOutput": true, "signal": {"type": "sine", "frequency": 1, "amplitude": 0.5}}]})";
}

std::vector<float> track(const std::string& path) {
    media::FlacReader reader(path);
    media::PcmBuffer buffer(48000, 1, 48000);
    std::vector<float> samples;
    while (reader.read(buffer) > 0) samples.insert(samples.end(), buffer.channel(0), buffer.channel(0) + buffer.frameLength());
    return samples;
}

// The phase of the 1 Hz component over [from, from + 2 s), in cycles.
double phase(const std::vector<float>& samples, std::size_t from) {
    double i = 0, q = 0;
    for (std::size_t n = from; n < from + 96000 && n < samples.size(); ++n) {
        const double angle = 2 * std::numbers::pi * static_cast<double>(n) / 48000.0;
        i += samples[n] * std::cos(angle);
        q += samples[n] * std::sin(angle);
    }
    return std::atan2(q, i) / (2 * std::numbers::pi);
}

// How many frames the microphone track lags behind the system track over the window.
double offsetFrames(const std::vector<float>& mic, const std::vector<float>& system, std::size_t from) {
    double cycles = phase(mic, from) - phase(system, from);
    cycles -= std::round(cycles);
    return cycles * 48000.0;
}

enum class Change { none, switchMicrophone, rebuildTap };

struct Measured {
    double start = 0; // over the second and third second
    double after = 0; // over the two seconds after the change settled
};

Measured record(const Device& speakers, const Device& headphones, const Device& a, const Device& b, Change change) {
    RecordRig rig(machine(speakers, headphones, a, b));
    rig.recorder->setup();
    rig.run(2.0, 0.0625);
    if (change == Change::switchMicrophone) rig.recorder->handle(protocol::Command::switchInput("B"));
    if (change == Change::rebuildTap) rig.sim.backend->setDefaultOutput("headphones");
    rig.run(change == Change::none ? 2.0 : 5.0, 0.0625);
    const auto stopped = rig.stop();
    EXPECT_EQ(stopped["mic_frames_written"], stopped["system_frames_written"]);
    const auto mic = track(rig.dir.file("meeting/mic.flac"));
    const auto system = track(rig.dir.file("meeting/system.flac"));
    EXPECT_GE(std::min(mic.size(), system.size()), std::size_t(change == Change::none ? 3.9 * 48000 : 6.9 * 48000));
    Measured m;
    m.start = offsetFrames(mic, system, 48000);
    if (change != Change::none) m.after = offsetFrames(mic, system, 4 * 48000);
    return m;
}

const double kRates[] = {8000, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
const double kCycles[] = {0.001, 0.01, 0.1};
const Device kPlain{48000, 0.01};

TEST(RecorderAlignment, TracksStartTogetherAtEveryDeviceRateAndCycle) {
    for (double rate : kRates) {
        for (double cycle : kCycles) {
            const Device device{rate, cycle};
            const Measured microphone = record(kPlain, kPlain, device, kPlain, Change::none);
            const Measured output = record(device, kPlain, kPlain, kPlain, Change::none);
            std::printf("[ figures  ] rate %6.0f Hz cycle %5.1f ms (%d frames): microphone %+7.2f frames, output %+7.2f frames\n",
                        rate, cycle * 1000, device.ioFrames(), microphone.start, output.start);
            EXPECT_LE(std::abs(microphone.start), kTolerance) << "microphone at " << rate << " Hz, " << cycle << " s";
            EXPECT_LE(std::abs(output.start), kTolerance) << "output at " << rate << " Hz, " << cycle << " s";
        }
    }
}

TEST(RecorderAlignment, ASwitchedMicrophoneAndARebuiltTapStayAligned) {
    for (double rate : kRates) {
        for (double cycle : {0.001, 0.1}) {
            const Device device{rate, cycle};
            const Measured switched = record(kPlain, kPlain, kPlain, device, Change::switchMicrophone);
            const Measured rebuilt = record(kPlain, device, kPlain, kPlain, Change::rebuildTap);
            std::printf("[ figures  ] rate %6.0f Hz cycle %5.1f ms: after a microphone switch %+7.2f frames, after a tap "
                        "rebuild %+7.2f frames\n",
                        rate, cycle * 1000, switched.after, rebuilt.after);
            EXPECT_LE(std::abs(switched.start), kTolerance);
            EXPECT_LE(std::abs(switched.after), kTolerance) << "switch to " << rate << " Hz, " << cycle << " s";
            EXPECT_LE(std::abs(rebuilt.after), kTolerance) << "rebuild onto " << rate << " Hz, " << cycle << " s";
        }
    }
}

} // namespace
} // namespace tolvek::engine
