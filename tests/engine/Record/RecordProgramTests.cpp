// The `record` program on the simulated audio system (real time): what it reports, what
// stops it, and what it leaves on disk.
#include "tests/engine/Watch/ChildProcess.h"
#include "tests/support/Subprocess.h"

#include "platform/media/FlacReader.h"
#include "tests/platform/media/FlacCheck.h"
#include "tests/support/SmallDisk.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

using nlohmann::json;
using tolvek::testing::ChildProcess;
using tolvek::testing::TempDir;

namespace {

const char* machine = R"({"devices": [
  {"uid": "speakers", "name": "Speakers", "output": {"rate": 48000, "channels": 2}, "ioFrames": 480},
  {"uid": "mic", "name": "Mic", "transport": "usb", "input": {"rate": 44100, "channels": 1}, "ioFrames": 441,
   "signal": {"type": "sine", "frequency": 300, "amplitude": 0.3}}],
 "defaultOutput": "speakers", "defaultInput": "mic",
 "processes": [{"pid": 500, "bundleId": "com.example.Player", "outputDevices": ["speakers"], "runningOutput": true,
                "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}}]})";

// One recording: `record --out <dir>/m --scratch <scratch>`, standard error kept in a
// file; the scratch folder is <dir>/s/1 unless given.
struct Recording {
    TempDir dir;
    std::string scratchFolder;
    std::unique_ptr<ChildProcess> child;
    std::vector<json> events;

    explicit Recording(const std::string& scenario = machine, ChildProcess::Input input = ChildProcess::Input::pipe,
                       const std::string& scratchAt = "", const std::string& shellPrefix = "")
        : scratchFolder(scratchAt.empty() ? dir.file("s/1") : scratchAt) {
        std::ofstream(dir.file("audio.json")) << scenario;
        // The shell only redirects standard error and then becomes the program.
        child = std::make_unique<ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", shellPrefix + "exec \"$0\" record --out \"$1\" --scratch \"$2\" 2>\"$3\"",
                                     tolvek::testing::binaryPath("tolvek-core"), meeting(), scratch(), dir.file("stderr")},
            std::map<std::string, std::optional<std::string>>{{"TOLVEK_AUDIO_BACKEND", "sim"},
                                                              {"TOLVEK_AUDIO_SIM", dir.file("audio.json")}},
            input);
    }
    std::string meeting() const { return dir.file("m"); }
    std::string scratch() const { return scratchFolder; }
    // Reads events for `seconds`.
    void readFor(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (double left; (left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count()) > 0;) {
            if (auto line = child->readLine(left)) events.push_back(json::parse(*line));
        }
    }

    // Reads events until one named `name` arrives (true), or the output ends or `seconds`
    // pass (false).
    // A loaded machine under the sanitizers can take several seconds to start the program and
    // its simulated audio system, or to settle the tracks.
    bool readUntil(const std::string& name, double seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (double left; (left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count()) > 0;) {
            auto line = child->readLine(left);
            if (!line) return false;
            events.push_back(json::parse(*line));
            if (events.back().value("event", "") == name) return true;
        }
        return false;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const json& e : events) out.push_back(e.value("event", ""));
        return out;
    }
    std::string standardError() const {
        std::ifstream in(dir.file("stderr"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Both tracks sit in the meeting folder, read as FLAC, and have the same length.
    void expectTracksMoved(std::int64_t frames) const {
        for (const char* track : {"system.flac", "mic.flac"}) {
            SCOPED_TRACE(track);
            const std::string path = meeting() + "/" + track;
            ASSERT_TRUE(std::filesystem::exists(path));
            tolvek::media::FlacReader reader(path);
            EXPECT_EQ(static_cast<std::int64_t>(reader.frameCount()), frames);
            EXPECT_FALSE(std::filesystem::exists(scratch() + "/" + track));
        }
        EXPECT_NE(standardError().find("[track-move] track=system.flac verified=1 to=" + meeting() + "\n"), std::string::npos);
    }
};

// A recording that is refused at setup: its output lines and exit status.
std::pair<std::vector<json>, std::optional<int>> refusedRecording(const std::string& out, const std::string& scratch,
                                                                  const std::string& scenarioFile) {
    ChildProcess child(tolvek::testing::binaryPath("tolvek-core"), {"record", "--out", out, "--scratch", scratch},
                       {{"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", scenarioFile}});
    std::vector<json> lines;
    while (auto line = child.readLine(30)) lines.push_back(json::parse(*line));
    return {lines, child.exitStatus(30)};
}

TEST(RecordProgram, PauseResumeStopRecordsTwoEqualTracksIntoTheMeetingFolder) {
    Recording rec;
    ASSERT_TRUE(rec.readUntil("started"));
    const json& started = rec.events.back();
    EXPECT_EQ(started["out"], rec.meeting());
    EXPECT_EQ(started["mic_device"], "Mic");
    EXPECT_EQ(started["mic_device_transport"], "usb");
    EXPECT_EQ(started["system_main_device"], "Speakers");
    ASSERT_TRUE(rec.readUntil("level"));
    rec.child->write("pause\n");
    ASSERT_TRUE(rec.readUntil("paused"));
    ASSERT_TRUE(rec.readUntil("level")) << "levels go on while paused";
    rec.child->write("resume\n");
    ASSERT_TRUE(rec.readUntil("resumed"));
    rec.child->write("bogus\n"); // reported straight from the reader's thread
    ASSERT_TRUE(rec.readUntil("error"));
    EXPECT_EQ(rec.events.back(), json::parse(R"({"event": "error", "message": "unknown command: bogus", "fatal": false})"));
    ASSERT_TRUE(rec.readUntil("level"));
    rec.child->write("stop\n");
    ASSERT_TRUE(rec.readUntil("stopped"));
    EXPECT_EQ(rec.child->exitStatus(30), 0);

    const json& stopped = rec.events.back();
    EXPECT_EQ(stopped["mic"], rec.meeting() + "/mic.flac");
    EXPECT_EQ(stopped["system"], rec.meeting() + "/system.flac");
    EXPECT_EQ(stopped["mic_frames_written"], stopped["system_frames_written"]);
    EXPECT_GT(stopped["system_frames_written"].get<std::int64_t>(), 0);
    EXPECT_GT(stopped["paused_s"].get<double>(), 0.0);
    EXPECT_GT(stopped["duration_s"].get<double>(), stopped["paused_s"].get<double>());
    const std::vector<std::string> names = rec.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "paused"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "resumed"), 1);
    for (const json& e : rec.events) {
        if (e["event"] == "level") {
            EXPECT_TRUE(e.contains("mic_dbfs") && e.contains("system_dbfs"));
        }
    }
    rec.expectTracksMoved(stopped["system_frames_written"].get<std::int64_t>());
    EXPECT_FALSE(std::filesystem::exists(rec.scratch())) << "a settled scratch folder is removed";
}

TEST(RecordProgram, TerminationSignalsStopTheRecordingCleanly) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        Recording rec(machine, ChildProcess::Input::devNull);
        ASSERT_TRUE(rec.readUntil("level"));
        rec.child->signal(signo);
        ASSERT_TRUE(rec.readUntil("stopped"));
        EXPECT_EQ(rec.child->exitStatus(30), 0);
        rec.expectTracksMoved(rec.events.back()["system_frames_written"].get<std::int64_t>());
    }
}

TEST(RecordProgram, AReaderThatGoesAwayStopsTheRecordingCleanly) {
    Recording rec;
    ASSERT_TRUE(rec.readUntil("level"));
    rec.child->closeOutput(); // the next level event fails to write
    EXPECT_EQ(rec.child->exitStatus(30), 0);
    const auto frames = tolvek::media::FlacReader(rec.meeting() + "/system.flac").frameCount();
    EXPECT_GT(frames, 0u);
    rec.expectTracksMoved(static_cast<std::int64_t>(frames));
}

// The scratch disk fills two seconds into a recording and frees two seconds later: the
// recording loses only the buffers the disk refused, both tracks pass the reference
// decoder's test, and `stopped` counts exactly the frames that decode. On the usual
// machine and on one whose devices run at other rates and cycle lengths, and on every kind
// of small disk this machine allows.
const char* otherRatesMachine = R"({"devices": [
  {"uid": "speakers", "name": "Speakers", "output": {"rate": 44100, "channels": 2}, "ioFrames": 4410},
  {"uid": "mic", "name": "Mic", "transport": "usb", "input": {"rate": 16000, "channels": 1}, "ioFrames": 16,
   "signal": {"type": "sine", "frequency": 200, "amplitude": 0.4}}],
 "defaultOutput": "speakers", "defaultInput": "mic",
 "processes": [{"pid": 500, "bundleId": "com.example.Player", "outputDevices": ["speakers"], "runningOutput": true,
                "signal": {"type": "sine", "frequency": 660, "amplitude": 0.5}}]})";

TEST(RecordProgram, ADiskThatFillsForTwoSecondsCostsOnlyTheRefusedAudio) {
    for (const char* scenario : {machine, otherRatesMachine}) {
        for (const auto kind : tolvek::testing::SmallDisk::everyKind()) {
            tolvek::testing::SmallDisk disk(kind);
            SCOPED_TRACE(disk.kindName() + (scenario == machine ? ", 44.1 kHz microphone" : ", 16 kHz microphone, 44.1 kHz output"));
            Recording rec(scenario, ChildProcess::Input::pipe, disk.file("s/1"), tolvek::testing::SmallDisk::ignoringFileSizeSignal());
            ASSERT_TRUE(rec.readUntil("started"));
            rec.readFor(2.0);
            const auto filled = std::chrono::steady_clock::now();
            disk.fill({rec.scratch() + "/system.flac", rec.scratch() + "/mic.flac"}, rec.child->pid());
            rec.readFor(2.0);
            disk.free(rec.child->pid());
            const double fullFor = std::chrono::duration<double>(std::chrono::steady_clock::now() - filled).count();
            rec.readFor(2.0);
            rec.child->write("stop\n");
            ASSERT_TRUE(rec.readUntil("stopped"));
            EXPECT_EQ(rec.child->exitStatus(30), 0);

            int refusals = 0;
            for (const json& e : rec.events) {
                if (e["event"] != "error") continue;
                EXPECT_EQ(e["fatal"], false) << e.dump();
                const std::string message = e["message"];
                EXPECT_TRUE(message.rfind("system track write failed: ", 0) == 0 || message.rfind("mic track write failed: ", 0) == 0)
                    << message;
                ++refusals;
            }
            EXPECT_GT(refusals, 0) << "the refused buffers are reported";
            const json& stopped = rec.events.back();
            const double duration = stopped["duration_s"];
            for (const char* track : {"system", "mic"}) {
                SCOPED_TRACE(track);
                const std::string path = rec.meeting() + "/" + track + ".flac";
                tolvek::testing::expectFlacToolAccepts(path);
                const auto decoded = static_cast<std::int64_t>(tolvek::testing::decodedSamples(path).size());
                const auto counted = stopped[std::string(track) + "_frames_written"].get<std::int64_t>();
                EXPECT_EQ(counted, decoded);
                const double kept = static_cast<double>(decoded) / 48000.0;
                // All but the time the disk was full (plus a block on either side, and the start's alignment).
                EXPECT_GE(kept, duration - fullFor - 0.5);
                EXPECT_LE(kept, duration);
                std::printf("[ figures  ] %s, %s: %s kept %.3f s of %.3f s recorded, disk full for %.3f s, frames %lld decoded %lld\n",
                            disk.kindName().c_str(),
                            scenario == machine ? "mic 44.1 kHz/10 ms, output 48 kHz/10 ms"
                                                : "mic 16 kHz/1 ms, output 44.1 kHz/100 ms",
                            track, kept, duration, fullFor, static_cast<long long>(counted), static_cast<long long>(decoded));
            }
        }
    }
}

// A recorder killed mid-recording leaves its tracks in the scratch folder, pointed at its
// own meeting. A new recording on that folder fails before it writes anything, so a later
// settle still moves the audio into the meeting it belongs to.
TEST(RecordProgram, AScratchFolderStillHoldingARecordingIsNeverReused) {
    Recording killed;
    ASSERT_TRUE(killed.readUntil("level"));
    killed.child->signal(SIGKILL);
    EXPECT_EQ(killed.child->exitStatus(30), 128 + SIGKILL);
    auto contents = [&](const std::string& name) {
        std::ifstream in(killed.scratch() + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string destination = contents("destination");
    const std::string system = contents("system.flac"), mic = contents("mic.flac");
    ASSERT_EQ(destination, killed.meeting());
    ASSERT_FALSE(system.empty());

    const std::string other = killed.dir.file("other-meeting");
    const auto [lines, status] = refusedRecording(other, killed.scratch(), killed.dir.file("audio.json"));
    EXPECT_EQ(status, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], json({{"event", "error"},
                              {"fatal", true},
                              {"message", "scratch folder " + killed.scratch() + " still holds a recording; run settle first"}}));
    EXPECT_EQ(contents("destination"), destination);
    EXPECT_EQ(contents("system.flac"), system);
    EXPECT_EQ(contents("mic.flac"), mic);

    const auto settled = tolvek::testing::runProcess(tolvek::testing::binaryPath("tolvek-core"), {"settle", killed.dir.file("s")});
    EXPECT_EQ(settled.exitCode, 0) << settled.err;
    std::ifstream moved(killed.meeting() + "/system.flac", std::ios::binary);
    std::stringstream text;
    text << moved.rdbuf();
    EXPECT_EQ(text.str(), system) << "the audio went to the meeting it was recorded for";
    EXPECT_FALSE(std::filesystem::exists(other + "/system.flac"));
}

TEST(RecordProgram, AHeldScratchLockIsOneFatalErrorAndWritesNoDestination) {
    TempDir holder;
    // The scratch folder is made and locked before the recording starts.
    const std::string scratch = holder.file("s/1");
    std::filesystem::create_directories(scratch);
    const int fd = ::open((scratch + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    std::ofstream(holder.file("audio.json")) << machine;
    const auto [lines, status] = refusedRecording(holder.file("m"), scratch, holder.file("audio.json"));
    EXPECT_EQ(status, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], json({{"event", "error"},
                              {"fatal", true},
                              {"message", "lock the recording scratch folder " + scratch + " failed with OSStatus -1 (no fourcc)"}}));
    EXPECT_FALSE(std::filesystem::exists(scratch + "/destination"));
    EXPECT_FALSE(std::filesystem::exists(scratch + "/system.flac"));
    ::close(fd);
}

// Started with its standard streams closed (a caller's "<&- >&- 2>&-"), the recorder must
// not let its tracks take their numbers: its event lines and diagnostics would be written
// into a track and its command reader would read one. Without a scratch folder the tracks
// are the first files it opens.
TEST(RecordProgram, StandardStreamsClosedAtStartLeaveTheTracksWhole) {
    TempDir dir;
    std::ofstream(dir.file("audio.json")) << machine;
    const std::string meeting = dir.file("m");
    ChildProcess child(
        "/bin/sh", {"-c", "exec <&- >&- 2>&-; exec \"$0\" record --out \"$1\"", tolvek::testing::binaryPath("tolvek-core"), meeting},
        {{"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", dir.file("audio.json")}});
    // Nothing can be read from it: the recording has begun once both tracks are there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(std::filesystem::exists(meeting + "/system.flac") && std::filesystem::exists(meeting + "/mic.flac")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // a few level events' time
    child.signal(SIGTERM);
    ASSERT_EQ(child.exitStatus(30), 0);
    for (const char* track : {"system.flac", "mic.flac"}) {
        SCOPED_TRACE(track);
        const std::string bytes = tolvek::testing::readBytes(meeting + "/" + track);
        EXPECT_EQ(bytes.substr(0, 4), "fLaC");
        EXPECT_EQ(bytes.find("\"event\""), std::string::npos) << "an event line in the track";
        EXPECT_EQ(bytes.find("[track-"), std::string::npos) << "a diagnostic in the track";
        EXPECT_GT(tolvek::media::FlacReader(meeting + "/" + track).frameCount(), 0u);
    }
}

} // namespace
