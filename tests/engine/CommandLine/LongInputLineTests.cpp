// The long-running commands read their standard input line by line: a line longer than
// their limit (64 KiB; 512 KiB for playback requests) is dropped as it arrives (never held
// whole), reported once, and the next line is read as usual. The real program of each
// command, on the simulated sound system.
#include "tests/engine/Playback/PlaybackTestSupport.h"
#include "tests/engine/Watch/ChildProcess.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>

using nlohmann::json;
using tolvek::testing::ChildProcess;
using tolvek::testing::TempDir;

namespace {

const json kOverlong = {{"event", "error"}, {"fatal", false}, {"message", "input line longer than 64 KiB ignored"}};

const char* kLongLineMachine = R"({"devices": [
  {"uid": "speakers", "name": "Speakers", "output": {"rate": 48000, "channels": 2}, "ioFrames": 480},
  {"uid": "mic", "name": "Mic", "input": {"rate": 48000, "channels": 1}, "ioFrames": 480,
   "signal": {"type": "sine", "frequency": 300, "amplitude": 0.3}}],
 "defaultOutput": "speakers", "defaultInput": "mic",
 "processes": [{"pid": 2147483000, "peerPid": true, "runningInput": true, "bundleId": "us.zoom.Zoom"},
               {"pid": 500, "bundleId": "com.example.Player", "outputDevices": ["speakers"], "runningOutput": true,
                "signal": {"type": "sine", "frequency": 440, "amplitude": 0.5}}]})";

struct Program {
    TempDir dir;
    std::unique_ptr<ChildProcess> child;
    std::vector<json> events;

    explicit Program(const std::vector<std::string>& arguments) {
        std::ofstream(dir.file("audio.json")) << kLongLineMachine;
        tolvek::engine::testing::writeTone(dir.file("mic.flac"), 2.0, 440, 0.3);
        tolvek::engine::testing::writeTone(dir.file("system.flac"), 2.0, 1000, 0.3);
        std::vector<std::string> args;
        for (const std::string& a : arguments) args.push_back(a == "$DIR" ? dir.path() : a);
        for (std::string& a : args) {
            if (a.rfind("$DIR/", 0) == 0) a = dir.file(a.substr(5));
        }
        child = std::make_unique<ChildProcess>(tolvek::testing::binaryPath("tolvek-core"), args,
                                               std::map<std::string, std::optional<std::string>>{
                                                   {"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", dir.file("audio.json")}});
    }
    // Reads until an event matching `wanted` arrives; false at the end or after 20 s.
    bool readUntil(const std::function<bool(const json&)>& wanted) {
        while (auto line = child->readLine(20)) {
            events.push_back(json::parse(*line));
            if (wanted(events.back())) return true;
        }
        return false;
    }
    bool readUntil(const std::string& name) {
        return readUntil([&](const json& e) { return e.value("event", "") == name; });
    }
    std::size_t count(const json& event) const { return std::count(events.begin(), events.end(), event); }
};

// The peak resident memory of a process, in bytes.
std::int64_t peakMemory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string ready;                       // the event after which the program reads its input
    std::string next;                        // a line sent after the long one
    std::function<bool(const json&)> answer; // the event that shows `next` was understood
    json error;                              // how the long line is reported
    std::size_t limit = 64 * 1024;           // the longest line taken, its line end not counted
};

// A gate over a long meeting, as the player bar sends it: one window for each stretch of the
// microphone track, written by JSON.stringify, past 64 KiB in all.
std::string longMeetingGate(int id) {
    json windows = json::array();
    for (int i = 0; i < 3000; ++i) windows.push_back({{"start", 3.1 * i + 0.1234567890123}, {"end", 3.1 * i + 2.9876543210987}});
    return json{{"op", "gate"}, {"id", id}, {"windows", windows}}.dump();
}

TEST(LongInputLine, IsDroppedAsItArrivesReportedOnceAndTheNextLineIsRead) {
    const json playbackError = {
        {"event", "playback_error"}, {"fatal", false}, {"kind", "protocol"}, {"message", "input line longer than 512 KiB ignored"}};
    const Case cases[] = {
        {"record", {"record", "--out", "$DIR/m"}, "started", "pause", [](const json& e) { return e["event"] == "paused"; }, kOverlong},
        {"mic-control",
         {"mic-control", "--fixture-mic-mute"},
         "mic_mute_state",
         "set-mic-mute 1",
         [](const json& e) { return e["event"] == "mic_mute_state" && e["muted"] == true; },
         kOverlong},
        {"playback",
         {"playback", "--mic", "$DIR/mic.flac", "--system", "$DIR/system.flac"},
         "playback_ready",
         longMeetingGate(1),
         [](const json& e) { return e["event"] == "playback_ack" && e["id"] == 1; },
         playbackError,
         512 * 1024},
        {"watch", {"watch"}, "mic_active", "", {}, kOverlong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(c.arguments);
        ASSERT_TRUE(program.readUntil(c.ready));
        const std::int64_t before = peakMemory(program.child->pid());
        // 48 MiB without a line feed, in pieces, then its end, then two more long lines at once.
        const std::string piece(1 << 20, 'x');
        for (int i = 0; i < 48; ++i) program.child->write(piece);
        program.child->write("\n" + std::string(c.limit + 4464, 'y') + "\r\n" + std::string(c.limit + 1, 'z') + "\n");
        // A line of exactly the limit (its carriage return not counted) is a line like any other.
        program.child->write(std::string(c.limit, ' ') + "\r\n");
        if (!c.next.empty()) {
            program.child->write(c.next + "\n");
            ASSERT_TRUE(program.readUntil(c.answer));
        } else {
            ASSERT_TRUE(program.readUntil([&](const json&) { return program.count(c.error) == 3; }));
        }
        EXPECT_EQ(program.count(c.error), 3u) << "one report per long line";
        const std::int64_t growth = peakMemory(program.child->pid()) - before;
        EXPECT_LT(growth, std::int64_t{16} << 20) << "the long line is never held";
        EXPECT_FALSE(program.child->exitStatus(0.1)) << "still running";
        program.child->signal(SIGTERM);
        EXPECT_EQ(program.child->exitStatus(20), 0);
    }
}

} // namespace
