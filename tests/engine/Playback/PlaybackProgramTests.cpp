// The real program, briefly and in real time: argument checks, a start-up failure, and a
// conversation with a simulated output device that ends by quit, by a signal or by the end
// of input.
#include "engine/Usage.h"
#include "tests/engine/Playback/PlaybackProcess.h"
#include "tests/engine/Playback/PlaybackTestSupport.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

using namespace tolvek::engine;
using namespace tolvek::engine::testing;
using tolvek::testing::binaryPath;
using tolvek::testing::RunOptions;
using tolvek::testing::runProcess;
using tolvek::testing::TempDir;

namespace {

// Two short tracks and a device scenario in a temporary folder. The folder is declared first
// because the paths are initialised from it, and it is destroyed last. The child reads these
// files, so this object must be declared before the process that uses it.
struct Meeting {
    TempDir dir;
    std::string mic = dir.file("mic.flac");
    std::string system = dir.file("system.flac");
    std::string scenario = dir.file("scenario.json");

    Meeting() {
        writeTone(mic, 2.0, 440, 0.3);
        writeTone(system, 2.0, 1000, 0.3);
        // The temporary stream closes at the end of the statement, so the scenario is complete
        // before a program can read it.
        std::ofstream(scenario) << outputScenario();
    }
    std::map<std::string, std::string> environment() const {
        return {{"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", scenario}};
    }
};

} // namespace

TEST(PlaybackProgram, BadArgumentsAreAUsageError) {
    Meeting m;
    // The real files are used wherever a path is valid, so each row fails for its one mistake: a
    // relative path, a repeated flag, a flag without its value, an extra argument or an unknown
    // flag.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"playback", "--mic", "mic.flac", "--system", m.system},
             {"playback", "--mic", m.mic, "--mic", m.system},
             {"playback", "--mic", m.mic, "--system"},
             {"playback", "--mic", m.mic, "--system", m.system, "extra"},
             {"playback", "--mic", m.mic, "--speakers", m.system},
         }) {
        auto result = runProcess(binaryPath("tolvek-core"), args, RunOptions{.timeoutSeconds = 10});
        EXPECT_EQ(result.exitCode, 2) << args[2];
        // Standard output carries the events, so the usage text must go to the error stream alone.
        // Status 2 keeps a wrong call apart from a failed start-up, which ends with 1.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, usageText);
    }
}

TEST(PlaybackProgram, AMissingTrackIsReportedAndEndsWithStatusOne) {
    Meeting m;
    PlaybackProcess p({"--system", m.system, "--mic", m.dir.file("gone.flac")}, m.environment());
    // The output has to be drained first, as that is what fills the list compared below.
    EXPECT_EQ(p.finish(), 1);
    EXPECT_EQ(p.lines,
              (std::vector<Json>{Json({{"event", "playback_error"},
                                       {"fatal", true},
                                       {"kind", "missing"},
                                       {"message", "Missing mic audio: " + m.dir.file("gone.flac") + ": No such file or directory"}}),
                                 Json::parse(R"({"event":"playback_closed"})")}));
}

// Without a sound server the tracks are fine and the player has nowhere to play: the failure
// is the player's ("playback"), not a track's ("decode").
TEST(PlaybackProgram, NoSoundServerIsAPlayerFailureNotADecodingOne) {
    Meeting m;
    // The server address is a socket path in the test's own folder that nothing creates, so the
    // connection fails even on a machine where a sound server is running.
    PlaybackProcess p({"--mic", m.mic, "--system", m.system},
                      {{"TOLVEK_AUDIO_BACKEND", "pulse"}, {"PULSE_SERVER", "unix:" + m.dir.file("nobody-listens")}});
    EXPECT_EQ(p.finish(), 1);
    ASSERT_EQ(p.lines.size(), 2u);
    EXPECT_EQ(p.lines[0]["event"], "playback_error");
    EXPECT_EQ(p.lines[0]["kind"], "playback");
    EXPECT_EQ(p.lines[0]["fatal"], true);
    const std::string message = p.lines[0]["message"];
    // Only part of the message is matched, so any text around it may vary.
    EXPECT_NE(message.find("cannot connect to the sound server at unix:" + m.dir.file("nobody-listens")), std::string::npos)
        << message;
    EXPECT_EQ(p.lines[1], Json::parse(R"({"event":"playback_closed"})"));
}

TEST(PlaybackProgram, PlaysPausesAndQuits) {
    Meeting m;
    PlaybackProcess p({"--mic", m.mic, "--system", m.system}, m.environment());
    // Sent before ready: held and answered after it.
    p.send(R"({"id":1,"op":"play"})");
    // The play was already written, yet the first line out must be the ready event and not its
    // acknowledgement.
    Json ready = p.next();
    ASSERT_EQ(ready["event"], "playback_ready") << ready;
    EXPECT_EQ(ready["duration_s"], 2.0);
    ASSERT_EQ(p.until("playback_ack", 1)["event"], "playback_ack");
    Json playing = p.until("playback_state");
    ::usleep(300'000);
    p.send(R"({"id":2,"op":"pause"})");
    Json paused = p.until("playback_ack", 2);
    ASSERT_EQ(paused["event"], "playback_ack");
    EXPECT_EQ(paused["state"]["transport"], "paused");
    const double at = paused["state"]["source_s"];
    // About 0.3 s should have been played. The bounds leave room on both sides, for an output that
    // starts late and for a slow machine that handles the pause late.
    EXPECT_GT(at, 0.2);
    EXPECT_LT(at, 1.0);
    p.send(R"({"id":3,"op":"quit"})");
    EXPECT_EQ(p.until("playback_ack", 3)["event"], "playback_ack");
    // Draining to the end also collects the last line, so the close can be checked after it.
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(p.lines.back(), Json::parse(R"({"event":"playback_closed"})"));
}

TEST(PlaybackProgram, TerminationAndEndOfInputCloseWithStatusZero) {
    Meeting m;
    {
        SCOPED_TRACE("SIGTERM while playing");
        PlaybackProcess p({"--mic", m.mic, "--system", m.system}, m.environment());
        ASSERT_EQ(p.next()["event"], "playback_ready");
        p.send(R"({"id":1,"op":"play"})");
        ASSERT_EQ(p.until("playback_ack", 1)["event"], "playback_ack");
        // The signal follows at once, so the program may or may not have read this request. Both
        // outcomes are valid, which is why the count below allows none or one.
        p.send(R"({"id":2,"op":"seek","s":1.0,"play":true})");
        p.signal(SIGTERM);
        EXPECT_EQ(p.finish(), 0);
        EXPECT_EQ(p.lines.back(), Json::parse(R"({"event":"playback_closed"})"));
        int answers = 0;
        // A line without an id counts as 0, so only answers to request 2 are added up.
        for (const auto& line : p.lines) answers += line.value("id", 0) == 2;
        EXPECT_LE(answers, 1) << "the seek is answered at most once";
    }
    {
        SCOPED_TRACE("end of input right after a request");
        PlaybackProcess p({"--mic", m.mic, "--system", m.system}, m.environment());
        p.send(R"({"id":1,"op":"play"})");
        // Bytes already written to a pipe stay readable after the writer closes it, so the program
        // gets the play first and the end of input after it.
        p.closeInput();
        EXPECT_EQ(p.finish(), 0);
        EXPECT_EQ(p.lines.back(), Json::parse(R"({"event":"playback_closed"})"));
        int answers = 0;
        for (const auto& line : p.lines) answers += line.value("id", 0) == 1;
        // Unlike the seek above, this request is certain to arrive, so exactly one answer is
        // required, be it an acknowledgement or an error.
        EXPECT_EQ(answers, 1) << "the play is answered exactly once";
    }
}
