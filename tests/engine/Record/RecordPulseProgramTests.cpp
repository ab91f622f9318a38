// The `record` program on a real, private PulseAudio server: what it keeps of what the
// machine plays, which applications it leaves out, and how it carries on when the output
// it records goes away.
#include "tests/engine/Watch/ChildProcess.h"
#include "tests/platform/audio/pulse/PulseTestSupport.h"
#include "tests/platform/media/FlacCheck.h"
#include "tests/support/PulseServer.h"
#include "tests/support/Subprocess.h"

#include "platform/media/FlacReader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using nlohmann::json;
using tolvek::audio::testing::dbfs;
using tolvek::audio::testing::eventually;
using tolvek::audio::testing::toneRms;
using tolvek::testing::ChildProcess;
using tolvek::testing::findProgram;
using tolvek::testing::PulseServer;
using tolvek::testing::TempDir;

namespace {

namespace fs = std::filesystem;

constexpr double kRate = 48000;
// A tone is "in" a track above this level and "not in" it below the other: a quarter-scale
// sine sits near -15 dBFS, and leakage of a neighbouring tone near -90.
constexpr double kHeardDbfs = -30;
constexpr double kAbsentDbfs = -60;

// The sink-inputs the server has: one a line.
std::size_t playingStreams(const PulseServer& server) {
    const std::string listing = server.pactl({"list", "short", "sink-inputs"});
    return static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n'));
}

// `record --out <dir>/m --scratch <dir>/s/1 <options>` on the pulse backend of the server
// whose address this process's environment holds. Its standard error goes to the test's.
struct PulseRecording {
    TempDir dir;
    std::unique_ptr<ChildProcess> child;
    std::vector<json> events;

    explicit PulseRecording(const std::vector<std::string>& options = {},
                            std::map<std::string, std::optional<std::string>> environment = {}) {
        std::vector<std::string> arguments{"record", "--out", meeting(), "--scratch", dir.file("s/1")};
        arguments.insert(arguments.end(), options.begin(), options.end());
        environment["TOLVEK_AUDIO_BACKEND"] = "pulse";
        child = std::make_unique<ChildProcess>(tolvek::testing::binaryPath("tolvek-core"), arguments, environment);
    }
    std::string meeting() const { return dir.file("m"); }
    std::string track(const std::string& name) const { return meeting() + "/" + name; }

    // Reads events until one named `name` arrives (true), or the output ends or `seconds`
    // pass (false). An empty name reads for the whole time and is true if the output lasts.
    bool readUntil(const std::string& name, double seconds) {
        if (name.empty()) return readUntilEvent({}, seconds);
        return readUntilEvent([&](const json& e) { return e.value("event", "") == name; }, seconds);
    }
    // The same, until an event that `wanted` accepts; none: for the whole time.
    bool readUntilEvent(const std::function<bool(const json&)>& wanted, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return !wanted;
            auto line = child->readLine(left);
            if (!line) return !wanted && std::chrono::steady_clock::now() >= deadline;
            events.push_back(json::parse(*line));
            if (wanted && wanted(events.back())) return true;
        }
    }
    // The events read so far other than levels, one a line, for a failure's message.
    std::string reports() const {
        std::string text;
        for (const json& e : events) {
            if (e.value("event", "") != "level") text += e.dump() + "\n";
        }
        return text;
    }
    // Asks the recording to stop; returns `stopped` once the program has ended cleanly.
    json stop() {
        child->write("stop\n");
        EXPECT_TRUE(readUntil("stopped", 30));
        EXPECT_EQ(child->exitStatus(30), 0);
        while (auto line = child->readLine(5)) events.push_back(json::parse(*line));
        for (const json& e : events) EXPECT_NE(e.value("event", ""), "error") << e.dump();
        if (events.empty() || events.back().value("event", "") != "stopped") {
            ADD_FAILURE() << "stopped is not the last event";
            return json::object({{"system_frames_written", -1}, {"mic_frames_written", -1}});
        }
        return events.back();
    }
};

// A whole track as floats; checks that it is 48 kHz mono 16-bit and `frames` long.
std::vector<float> readTrack(const std::string& path, std::int64_t frames) {
    SCOPED_TRACE(path);
    {
        tolvek::media::FlacReader reader(path);
        EXPECT_EQ(reader.info().sampleRate, kRate);
        EXPECT_EQ(reader.info().channels, 1u);
        EXPECT_EQ(reader.info().bitsPerSample, 16u);
    }
    std::vector<float> samples;
    for (std::int32_t s : tolvek::testing::decodedSamples(path)) samples.push_back(static_cast<float>(s) / 32768.0f);
    EXPECT_EQ(static_cast<std::int64_t>(samples.size()), frames);
    return samples;
}

// The level of `frequency` in the last second of a stopped recording's track ("mic" or
// "system"), whose two tracks must be equally long; -240 when the track is shorter.
double lastSecondDbfs(const PulseRecording& rec, const json& stopped, const std::string& track, double frequency) {
    const auto frames = stopped[track + "_frames_written"].get<std::int64_t>();
    EXPECT_EQ(stopped[(track == "mic" ? "system" : "mic") + std::string("_frames_written")], frames);
    const std::vector<float> samples = readTrack(rec.track(track + ".flac"), frames);
    if (samples.size() < static_cast<std::size_t>(kRate)) return -240;
    const std::vector<float> lastSecond(samples.end() - static_cast<std::ptrdiff_t>(kRate), samples.end());
    return dbfs(toneRms(lastSecond, kRate, frequency));
}

// A private server, and players that feed it until the session ends (before the server).
struct SoundSession {
    TempDir tones;
    PulseServer server;
    std::vector<PulseServer::Player> players;

    // Plays a quarter-scale sine into `sink`, long enough to outlast the test; waits until
    // the server shows its stream.
    void play(double frequency, const std::string& sink, const std::vector<std::string>& properties = {}, int channels = 2) {
        const std::string file = tones.file(std::to_string(static_cast<int>(frequency)) + ".wav");
        tolvek::testing::writeSineWav(file, frequency, 60, 0.25, channels);
        const std::size_t before = playingStreams(server);
        players.push_back(server.play(file, sink, properties));
        ASSERT_TRUE(eventually([&] { return playingStreams(server) > before; }, 20)) << "paplay did not start";
    }
    // The same by `program`, a copy of paplay.
    void playWith(const std::string& program, double frequency, const std::string& sink) {
        const std::string file = tones.file(std::to_string(static_cast<int>(frequency)) + ".wav");
        tolvek::testing::writeSineWav(file, frequency, 60, 0.25, 2);
        const std::size_t before = playingStreams(server);
        players.push_back(server.playWith(program, file, sink));
        ASSERT_TRUE(eventually([&] { return playingStreams(server) > before; }, 20)) << program << " did not start";
    }
};

struct Tone {
    double frequency;
    std::string applicationID;
};

struct TapCase {
    const char* name;
    std::vector<Tone> players;
    std::vector<std::string> excluded;
    std::vector<double> heard;
    std::vector<double> absent;
};

TEST(RecordPulseProgram, ThreeSecondsOfWhatPlaysLandInTheSystemTrackLessTheExcludedApplications) {
    const std::vector<TapCase> cases{
        {"one player, nothing excluded", {{1000, "org.example.One"}}, {}, {1000}, {}},
        {"two players, the first excluded",
         {{1000, "org.example.One"}, {1500, "org.example.Two"}},
         {"org.example.One"},
         {1500},
         {1000}},
        {"two players, the second excluded",
         {{1000, "org.example.One"}, {1500, "org.example.Two"}},
         {"org.example.Two"},
         {1000},
         {1500}},
    };
    for (const TapCase& c : cases) {
        SCOPED_TRACE(c.name);
        SoundSession session; // a fresh server: no stream of the last case lingers
        for (const Tone& tone : c.players) {
            session.play(tone.frequency, "test_sink", {"application.id=" + tone.applicationID});
        }
        std::vector<std::string> options;
        for (const std::string& id : c.excluded) options.insert(options.end(), {"--exclude", id});
        PulseRecording rec(options);
        ASSERT_TRUE(rec.readUntil("started", 30));
        ASSERT_TRUE(rec.readUntil("", 3.0)) << "the recording ended early";
        const json stopped = rec.stop();

        const auto frames = stopped["system_frames_written"].get<std::int64_t>();
        EXPECT_EQ(stopped["mic_frames_written"], frames);
        EXPECT_GE(frames, static_cast<std::int64_t>(2.5 * kRate));
        const std::vector<float> system = readTrack(rec.track("system.flac"), frames);
        readTrack(rec.track("mic.flac"), frames);
        for (double f : c.heard) EXPECT_GT(dbfs(toneRms(system, kRate, f)), kHeardDbfs) << f << " Hz";
        for (double f : c.absent) EXPECT_LT(dbfs(toneRms(system, kRate, f)), kAbsentDbfs) << f << " Hz";
    }
}

// Most programs name no application id to the sound server, only their executable: an
// application picked from the apps list (a desktop entry id) is known by the program its
// entry starts, also when that program starts playing after the recording began.
TEST(RecordPulseProgram, AnExcludedDesktopEntryLeavesOutItsProgramStartedBeforeOrAfterTheTap) {
    TempDir desktop;
    const std::string program = desktop.file("bin/meetplay"); // "play" in its name: paplay's mode
    fs::create_directories(desktop.file("bin"));
    fs::copy_file(fs::canonical(findProgram("paplay")), program);
    fs::create_directories(desktop.file("share/applications"));
    std::ofstream(desktop.file("share/applications/org.example.Meet.desktop"))
        << "[Desktop Entry]\nType=Application\nName=Meet\nExec=env GDK_BACKEND=x11 meetplay %U\n";

    SoundSession session;
    session.play(1000, "test_sink");
    session.playWith(program, 1500, "test_sink");
    PulseRecording rec({"--exclude", "org.example.Meet"},
                       {{"XDG_DATA_DIRS", desktop.file("share")}, {"XDG_DATA_HOME", desktop.file("home")}});
    ASSERT_TRUE(rec.readUntil("started", 30));
    session.playWith(program, 2000, "test_sink");
    ASSERT_TRUE(rec.readUntil("", 3.0)) << "the recording ended early";
    const json stopped = rec.stop();
    EXPECT_GT(lastSecondDbfs(rec, stopped, "system", 1000), kHeardDbfs);
    EXPECT_LT(lastSecondDbfs(rec, stopped, "system", 1500), kAbsentDbfs) << "started before the tap";
    EXPECT_LT(lastSecondDbfs(rec, stopped, "system", 2000), kAbsentDbfs) << "started after the tap";
}

TEST(RecordPulseProgram, LosingTheRecordedOutputRebuildsTheTapAndTheRecordingGoesOn) {
    SoundSession session;
    session.play(1000, "test_sink");
    PulseRecording rec;
    ASSERT_TRUE(rec.readUntil("started", 30));
    ASSERT_TRUE(rec.readUntil("level", 10));

    // The server falls back to mic_feed as its default output (and moves the player there).
    session.server.unloadSinkModule("test_sink");
    ASSERT_TRUE(rec.readUntil("tap_rebuilt", 30));
    EXPECT_EQ(rec.events.back()["reason"], "device_change");
    // What the new default output plays is recorded: the tap follows it.
    session.play(1500, "mic_feed", {}, 1);
    ASSERT_TRUE(rec.readUntil("", 3.0)) << "the recording ended after the rebuild";
    EXPECT_GT(lastSecondDbfs(rec, rec.stop(), "system", 1500), kHeardDbfs);
}

// The recorded microphone goes away with nothing to fall back on, then comes back under
// its own name: the recording takes it up again, and its voice is in the track once more.
// Twice, so that the second return is not helped by the first. Every wait is for an event,
// with room for a loaded machine.
TEST(RecordPulseProgram, AMicrophoneThatComesBackIsRecordedAgain) {
    SoundSession session;
    session.play(440, "mic_feed", {}, 1);
    PulseRecording rec;
    ASSERT_TRUE(rec.readUntil("started", 60)) << rec.reports();
    EXPECT_EQ(rec.events.back()["mic_device_uid"], "test_mic");
    const auto heard = [](const json& e) { return e.value("event", "") == "level" && e.value("mic_dbfs", -160.0) > kHeardDbfs; };
    ASSERT_TRUE(rec.readUntilEvent(heard, 60)) << "the microphone is not heard\n" << rec.reports();

    // Only monitors are left, and they are no microphones.
    const std::string nothingLeft = "microphone fallback unavailable: no connected input";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        session.server.unloadSourceModule("test_mic");
        ASSERT_TRUE(rec.readUntilEvent([&](const json& e) { return e.value("message", "") == nothingLeft; }, 60)) << rec.reports();
        session.server.loadModule("module-remap-source", {"source_name=test_mic", "master=mic_feed.monitor",
                                                          "source_properties=device.description=Microphone"});
        ASSERT_TRUE(rec.readUntil("mic_changed", 60)) << "the returning microphone is not taken up\n" << rec.reports();
        EXPECT_EQ(rec.events.back()["mic_device_uid"], "test_mic");
        EXPECT_EQ(rec.events.back()["reason"], "device_lost");
        ASSERT_TRUE(rec.readUntilEvent(heard, 60)) << "the returning microphone is not heard\n" << rec.reports();
    }
    ASSERT_TRUE(rec.readUntil("", 2.0)) << "the recording ended after the microphone came back\n" << rec.reports();
    std::erase_if(rec.events, [&](const json& e) { return e.value("event", "") == "error" && e.value("message", "") == nothingLeft; });
    EXPECT_GT(lastSecondDbfs(rec, rec.stop(), "mic", 440), kHeardDbfs);
}

} // namespace
