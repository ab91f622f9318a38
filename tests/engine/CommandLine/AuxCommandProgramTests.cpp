// The auxiliary commands run as the real program: their lines, exit statuses and inputs.
#include "engine/AppIcon/PngImage.h"
#include "platform/media/WavFile.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

using nlohmann::json;
using tolvek::testing::ProcessResult;
using tolvek::testing::RunOptions;
using tolvek::testing::TempDir;

namespace fs = std::filesystem;

namespace {

// The options are taken by value, so the time limit set here replaces the caller's without
// changing the caller's copy. A command that hangs ends as a failed test after 20 seconds.
ProcessResult runCore(const std::vector<std::string>& arguments, RunOptions options = {}) {
    options.timeoutSeconds = 20;
    return tolvek::testing::runProcess(tolvek::testing::binaryPath("tolvek-core"), arguments, options);
}

// Parsing throws on a line that is not JSON, so stray text on standard output fails the calling
// test.
std::vector<json> lines(const ProcessResult& result) {
    std::vector<json> parsed;
    for (const auto& line : result.outLines()) parsed.push_back(json::parse(line));
    return parsed;
}

// The simulated audio system of a scenario file.
RunOptions onSimulation(const TempDir& dir, const std::string& scenario, std::string input = "") {
    // The temporary stream closes at the end of this statement, so the scenario is complete on
    // disk before a program starts. Each call overwrites the same audio.json, so one folder serves
    // one scenario at a time.
    std::ofstream(dir.file("audio.json")) << scenario;
    RunOptions options;
    options.input = std::move(input);
    options.environment = {{"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", dir.file("audio.json")}};
    return options;
}

// A machine with one output and one input, both defaults, and a browser playing on the default
// output. The microphone states no channel count; the device test expects it to be listed with 1.
const char* kMachine = R"({
  "devices": [{"uid": "speakers", "name": "Speakers", "output": {"channels": 2}},
              {"uid": "mic", "name": "Microphone", "input": {}, "mute": {"settable": true, "muted": false}}],
  "defaultInput": "mic", "defaultOutput": "speakers",
  "processes": [{"pid": 77, "bundleId": "org.mozilla.firefox", "runningOutput": true, "outputDevices": ["speakers"]}]
})";

// Gathers six bits per character and emits a byte whenever eight are present. For "TQ==", T is 19
// and Q is 16, which makes 1232 in 12 bits; shifting out the 4 spare bits gives 77, the letter M.
// Decoding stops at the first '=', and a character outside the alphabet, a line break included,
// gives nullopt.
std::optional<std::vector<std::uint8_t>> base64Decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        auto at = alphabet.find(c);
        if (at == std::string::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        if ((count += 6) >= 8) {
            count -= 8;
            // The accumulator is never cleared: bits already emitted stay above the wanted eight,
            // and the cast cuts them off.
            bytes.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return bytes;
}

} // namespace

TEST(AuxPrograms, DevicesAndOutputsOnTheAudioSystem) {
    TempDir dir;
    // The additional argument must not make the command fail.
    auto devices = runCore({"devices", "--ignored"}, onSimulation(dir, kMachine));
    EXPECT_EQ(devices.exitCode, 0);
    auto listed = lines(devices);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["uid"], "speakers");
    EXPECT_EQ(listed[0]["is_default_output"], true);
    EXPECT_EQ(listed[1]["uid"], "mic");
    EXPECT_EQ(listed[1]["input_channels"], 1);

    auto outputs = runCore({"outputs"}, onSimulation(dir, kMachine));
    EXPECT_EQ(outputs.exitCode, 0);
    auto routed = lines(outputs);
    ASSERT_EQ(routed.size(), 2u);
    EXPECT_EQ(routed[0]["event"], "default_output");
    // Comparing parsed objects ignores the order of keys but not their number, so an added field
    // would fail here as well as a missing one.
    EXPECT_EQ(routed[1], json::parse(R"({"event": "output_routing", "bundle_id": "org.mozilla.firefox", "pid": 77,
        "running_output": true, "on_default_output": true,
        "devices": [{"name": "Speakers", "uid": "speakers", "transport": "built-in"}]})"));

    // The scenario makes reading the device list fail with a four-character status. Its characters
    // are the bytes of the number in the message: '!', 'o', 'b', 'j' are 0x21, 0x6F, 0x62, 0x6A,
    // and 0x216F626A is 560947818.
    auto broken = runCore({"devices"}, onSimulation(dir, R"({"devices": [],
        "failures": [{"op": "read", "object": "system", "selector": "dev#", "status": "!obj"}]})"));
    EXPECT_EQ(broken.exitCode, 1);
    // The raw string needs its own delimiter, because the message contains a parenthesis followed
    // by a quote, which would end a plain raw literal early.
    EXPECT_EQ(lines(broken), std::vector<json>{json::parse(R"j({"event": "error", "fatal": true,
        "message": "read device list failed with OSStatus 560947818 ('!obj')"})j")});
}

TEST(AuxPrograms, InspectWritesOneResultLineWithoutAnEvent) {
    TempDir dir;
    {
        tolvek::media::WavWriter writer(dir.file("a.wav"), {8000, 1, tolvek::media::WavSampleFormat::int16});
        std::vector<float> zeros(800, 0.0f);
        writer.write(zeros.data(), zeros.size());
        writer.finish();
    }
    // The second path names no file, yet the command succeeds with one line: only the first path
    // is inspected.
    auto result = runCore({"inspect", dir.file("a.wav"), dir.file("missing.wav")});
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_EQ(result.outLines().size(), 1u);
    // Compared as text, not as parsed JSON, so the order of the keys and the form of the numbers
    // are fixed too. The duration is 800 frames at 8000 Hz, 0.1 seconds.
    EXPECT_EQ(result.outLines()[0], R"({"bit_depth":16,"channels":1,"duration_s":0.1,"file":")" + dir.file("a.wav") +
                                        R"(","frames":800,"peak_dbfs":-160,"rms_dbfs":-160,"sample_rate":8000})");

    auto missing = runCore({"inspect", dir.file("missing.wav")});
    EXPECT_EQ(missing.exitCode, 1);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
    // the cause that follows the path is left open.
    EXPECT_EQ(lines(missing)[0]["message"].get<std::string>().rfind("inspect failed during open " + dir.file("missing.wav"), 0), 0u);
    // A missing argument is a usage error with status 2, apart from the 1 of an inspection that
    // failed.
    EXPECT_EQ(runCore({"inspect"}).exitCode, 2);
}

TEST(AuxPrograms, AppIconAnswersOneRequestLine) {
    TempDir dir;
    const std::string share = dir.file("share");
    fs::create_directories(share + "/applications");
    fs::create_directories(share + "/icons/hicolor/48x48/apps");
    std::ofstream(share + "/applications/com.example.Meet.desktop") << "[Desktop Entry]\nName=Meet\nIcon=meet\n";
    // Four bytes for each of the 48 by 48 pixels. The side differs from the 32 expected in the
    // answer, so the test also shows that the icon is scaled.
    tolvek::engine::RgbaImage icon{48, 48, std::vector<std::uint8_t>(48 * 48 * 4, 200)};
    auto png = tolvek::engine::PngImage::encode(icon);
    ASSERT_TRUE(png);
    std::ofstream(share + "/icons/hicolor/48x48/apps/meet.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    // The data, configuration and home variables all point into the temporary folder, so icons
    // installed on the machine running the tests cannot influence the answer.
    auto withInput = [&](std::string input) {
        RunOptions options;
        options.input = std::move(input);
        options.environment = {{"XDG_DATA_HOME", dir.file("empty")},
                               {"XDG_DATA_DIRS", share},
                               {"XDG_CONFIG_HOME", dir.file("empty")},
                               {"HOME", dir.file("empty")}};
        return options;
    };

    // The unknown field "x" does not spoil the request, and the second line is a well-formed
    // request that must get no answer.
    auto found = runCore({"app-icon"}, withInput("{\"bundle_id\":\"com.example.Meet\",\"x\":1}\n{\"bundle_id\":\"other\"}\n"));
    EXPECT_EQ(found.exitCode, 0);
    ASSERT_EQ(found.outLines().size(), 1u) << "only the first line is read";
    json event = json::parse(found.outLines()[0]);
    EXPECT_EQ(event["event"], "app_icon");
    EXPECT_EQ(event["status"], "found");
    EXPECT_EQ(event["width"], 32);
    EXPECT_EQ(event["height"], 32);
    auto bytes = base64Decode(event["png_base64"].get<std::string>());
    ASSERT_TRUE(bytes);
    auto decoded = tolvek::engine::PngImage::decode(bytes->data(), bytes->size(), 64);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 32u);

    // Joined to the applications folder as it stands, this identifier would lead back to the
    // desktop file created above. The answer is "missing", and since that is an answer and not an
    // error, the status is 0.
    auto missing = runCore({"app-icon"}, withInput("{\"bundle_id\":\"../applications/com.example.Meet\"}\n"));
    EXPECT_EQ(missing.exitCode, 0);
    EXPECT_EQ(lines(missing), std::vector<json>{json::parse(
                                  R"({"event":"app_icon","bundle_id":"../applications/com.example.Meet","status":"missing"})")});

    // No input at all, an empty line, and an identifier that is absent, empty or not a string all
    // end in the same error.
    for (const char* input : {"", "\n", "{}\n", "{\"bundle_id\":\"\"}\n", "{\"bundle_id\":3}\n"}) {
        auto invalid = runCore({"app-icon"}, withInput(input));
        EXPECT_EQ(invalid.exitCode, 1) << input;
        EXPECT_EQ(lines(invalid),
                  std::vector<json>{json::parse(R"({"event":"error","fatal":true,"message":"Invalid app icon request"})")})
            << input;
    }
}

TEST(AuxPrograms, MicControlRunsUntilItsInputEnds) {
    TempDir dir;
    // The state is reported once at the start, before any command, and again after the change. An
    // unknown command gives a non-fatal error, and the end of the input still gives status 0.
    auto fixture = runCore({"mic-control", "--fixture-mic-mute"}, {.input = "set-mic-mute 1\nfrobnicate\n"});
    EXPECT_EQ(fixture.exitCode, 0);
    EXPECT_EQ(
        lines(fixture),
        (std::vector<json>{
            json::parse(
                R"({"event":"mic_mute_state","device_uid":"fixture-input-1","device_name":"Fixture Microphone","can_set":true,"muted":false})"),
            json::parse(
                R"({"event":"mic_mute_state","device_uid":"fixture-input-1","device_name":"Fixture Microphone","can_set":true,"muted":true})"),
            json::parse(R"({"event":"error","fatal":false,"message":"unknown command: frobnicate"})")}));

    // Standard input from a regular file ends the command as well.
    std::ofstream(dir.file("commands")) << "refresh\n";
    // The shell takes the arguments after the script as $0 and $1, so neither path needs quoting
    // inside the script text. With exec the program replaces the shell, and the exit status is its
    // own.
    auto fromFile =
        tolvek::testing::runProcess("/bin/sh",
                                    {"-c", "exec \"$0\" mic-control --fixture-mic-mute --input fixture-input-no-mute < \"$1\"",
                                     tolvek::testing::binaryPath("tolvek-core"), dir.file("commands")},
                                    {.timeoutSeconds = 20});
    EXPECT_EQ(fromFile.exitCode, 0);
    // One line for the state at the start and one for the refresh command. A device without a mute
    // control carries a reason and no "muted" field.
    ASSERT_EQ(fromFile.outLines().size(), 2u);
    EXPECT_EQ(
        json::parse(fromFile.outLines()[1]),
        json::parse(
            R"({"event":"mic_mute_state","device_uid":"fixture-input-no-mute","device_name":"Fixture No Mute","can_set":false,"reason":"not_exposed"})"));

    // The scenario starts with the microphone unmuted, so the second line shows that the command
    // reached the simulated device.
    auto onDevices = runCore({"mic-control"}, onSimulation(dir, kMachine, "set-mic-mute 1\n"));
    EXPECT_EQ(onDevices.exitCode, 0);
    ASSERT_EQ(onDevices.outLines().size(), 2u);
    EXPECT_EQ(lines(onDevices)[1]["muted"], true);
}

// Without a usable sound system every operation fails alike: the events say why (no server
// at the address tried, an unknown backend, a scenario's own fault), not only the status,
// and a recording never blames the microphone's permission for it.
TEST(AuxPrograms, SoundSystemFailuresCarryTheirReason) {
    TempDir dir;
    // The rate is text where the scenario does not accept it, and the reason expected below gives
    // the full path to that value, index included.
    std::ofstream(dir.file("mistyped.json")) << R"({"devices": [{"uid": "mic", "input": {"rate": "fast"}}]})";
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> environment;
        std::string reason; // found in every error's message
    };
    const Case cases[] = {
        {"no sound server",
         {{"TOLVEK_AUDIO_BACKEND", std::nullopt}, {"PULSE_SERVER", "unix:" + dir.file("nobody-listens")}},
         "cannot connect to the sound server at unix:" + dir.file("nobody-listens")},
        {"an unknown backend", {{"TOLVEK_AUDIO_BACKEND", "alsa"}}, "unknown audio backend \"alsa\""},
        {"a mistyped scenario",
         {{"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", dir.file("mistyped.json")}},
         "audio scenario: devices[0].input.rate: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.environment = c.environment;
        const auto devices = runCore({"devices"}, options);
        EXPECT_EQ(devices.exitCode, 1);
        ASSERT_EQ(lines(devices).size(), 1u) << devices.out;
        const std::string message = lines(devices)[0]["message"];
        // Only the beginning is fixed, so further detail may follow the reason. The number spells
        // its own quoted letters: 's', 't', 'o', 'p' are 0x73, 0x74, 0x6F, 0x70, and 0x73746F70 is
        // 1937010544.
        EXPECT_EQ(message.rfind("read device list failed with OSStatus 1937010544 ('stop'): " + c.reason, 0), 0u) << message;

        options.input = "stop\n";
        const std::string meeting = dir.file(std::string("meeting ") + c.name);
        const auto recorded = runCore({"record", "--out", meeting, "--scratch", dir.file("scratch/7")}, options);
        EXPECT_EQ(recorded.exitCode, 1);
        // The folders it made for a recording that never started are gone again.
        EXPECT_FALSE(fs::exists(meeting));
        // Neither the scratch folder nor its parent existed before the run, so both levels have to
        // be gone, not just the inner "7".
        EXPECT_FALSE(fs::exists(dir.file("scratch")));
        const auto events = lines(recorded);
        ASSERT_FALSE(events.empty());
        // The reason must stand in every event, not only in the last one, so whoever reads just
        // the first error learns the cause as well.
        for (const json& event : events) {
            ASSERT_EQ(event["event"], "error") << event;
            const std::string text = event["message"];
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            EXPECT_EQ(text.find("access denied"), std::string::npos) << text;
        }
        // Only the last event has to be fatal; earlier ones may report the same fault without
        // ending the command.
        EXPECT_EQ(events.back()["fatal"], true);
    }
}

// A path that is not UTF-8 could only come back in events with U+FFFD in its place, naming
// a file that does not exist: it is refused before anything is read or written.
TEST(AuxPrograms, PathsThatAreNotUtf8AreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    // The byte 0xFF does not occur in UTF-8 at all, so the name is invalid whatever surrounds it.
    const std::string bad = dir.file("m_\xFF");
    // The doubled backslash is deliberate: messages spell the byte as the four characters \xFF,
    // which keeps the event itself valid UTF-8.
    const std::string shown = dir.file("m_\\xFF");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // The wording follows the role of the argument, so the same path is a meeting folder, a
    // scratch folder, an audio file or a system track depending on the command.
    const Case cases[] = {
        {{"record", "--out", bad},
         "the meeting folder \"" + shown + "\" is not valid UTF-8, which events cannot name; choose a name in UTF-8"},
        {{"record", "--out", dir.file("m"), "--scratch", bad},
         "the scratch folder \"" + shown + "\" is not valid UTF-8, which events cannot name; choose a name in UTF-8"},
        {{"inspect", bad}, "the audio file \"" + shown + "\" is not valid UTF-8, which events cannot name; choose a name in UTF-8"},
        {{"settle-list", bad},
         "the scratch folder \"" + shown + "\" is not valid UTF-8, which events cannot name; choose a name in UTF-8"},
        {{"settle", dir.file("s"), "--dest", "1=" + bad},
         "the meeting folder \"" + shown + "\" is not valid UTF-8, which events cannot name; choose a name in UTF-8"},
        {{"process", bad},
         "the meeting folder \"" + shown + "\" is not valid UTF-8, which events cannot name; choose a name in UTF-8"},
        {{"embed", bad}, "the system track \"" + shown + "\" is not valid UTF-8, which events cannot name; choose a name in UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        RunOptions options = onSimulation(dir, kMachine, "stop\n");
        const auto result = runCore(c.arguments, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(lines(result), std::vector<json>{json({{"event", "error"}, {"fatal", true}, {"message", c.message}})});
    }
    // Playback reports its failures in its own words, and closes.
    const auto played = runCore({"playback", "--mic", bad, "--system", dir.file("system.flac")}, onSimulation(dir, kMachine));
    EXPECT_EQ(played.exitCode, 1);
    EXPECT_EQ(lines(played),
              (std::vector<json>{json({{"event", "playback_error"},
                                       {"fatal", true},
                                       {"kind", "decode"},
                                       {"message", "the microphone track \"" + shown +
                                                       "\" is not valid UTF-8, which events cannot name; choose a name in UTF-8"}}),
                                 json({{"event", "playback_closed"}})}));
    EXPECT_FALSE(fs::exists(bad));
    // This folder has a valid name and is passed together with the invalid scratch path; finding
    // it would mean that a folder was made before all paths were checked.
    EXPECT_FALSE(fs::exists(dir.file("m")));
    EXPECT_FALSE(fs::exists(dir.file("s")));
}

// The request is one short line: a first line past 64 KiB is refused as soon as it passes
// the limit, never held whole, so even input that never ends a line ends the command.
TEST(AuxPrograms, AppIconRefusesAFirstLineBeyondItsLimit) {
    ::signal(SIGPIPE, SIG_IGN); // the program stops reading at the limit
    const json invalid = json::parse(R"({"event":"error","fatal":true,"message":"Invalid app icon request"})");
    const std::string core = tolvek::testing::binaryPath("tolvek-core");
    // Two endless first lines, one of zero bytes from a device and one of text through a pipe.
    // Neither contains a line end, so a reader waiting for one would run into the time limit.
    for (const char* source : {"/dev/zero", "yes x | tr -d '\\n'"}) {
        SCOPED_TRACE(source);
        RunOptions options;
        options.timeoutSeconds = 60;
        // A source starting with a slash is redirected as a file, and the other one is run as a
        // pipeline. The shell's status is that of the last command in a pipeline, so both forms
        // report the status of app-icon.
        const std::string script = std::string(source).rfind("/", 0) == 0 ? "exec \"$0\" app-icon < " + std::string(source)
                                                                          : std::string(source) + " | \"$0\" app-icon";
        const auto result = tolvek::testing::runProcess("/bin/sh", {"-c", script, core}, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(lines(result), std::vector<json>{invalid});
    }
    // Up to the limit a request is read as usual, blanks and a second line included.
    const std::string name = "org.example." + std::string(60 * 1024, 'a');
    RunOptions options;
    // The JSON around the name takes 16 bytes, so the name, those 16 and the padding make exactly
    // 65536: 61452 + 16 + 4068. The carriage return after them does not count against the limit,
    // and the 100 KiB second line does not matter either.
    options.input = "{\"bundle_id\":\"" + name + "\"}" + std::string(64 * 1024 - name.size() - 16, ' ') + "\r\n" +
                    std::string(100 * 1024, 'x') + "\n";
    options.environment = {{"XDG_DATA_DIRS", "/nonexistent"}, {"XDG_DATA_HOME", "/nonexistent"}};
    const auto answered = runCore({"app-icon"}, options);
    EXPECT_EQ(answered.exitCode, 0);
    EXPECT_EQ(lines(answered), std::vector<json>{json({{"event", "app_icon"}, {"bundle_id", name}, {"status", "missing"}})});
    options.input = "{\"bundle_id\":\"" + name + "\"}" + std::string(64 * 1024 - name.size() - 15, ' ') + "\n";
    const auto refused = runCore({"app-icon"}, options);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(lines(refused), std::vector<json>{invalid});
}

// A script whose folder variable is unset passes an empty argument: that names no folder,
// neither the one the engine was started in nor one that is merely missing.
TEST(AuxPrograms, EmptyFolderPathsAreRefusedByRole) {
    TempDir dir;
    // The program is started in "work", which looks like a scratch root holding a recording "7".
    // If an empty path were taken as the current folder, settle would find that track and act on
    // it.
    fs::create_directories(dir.file("work/7"));
    std::ofstream(dir.file("work/7/mic.flac")) << "x";
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"record", "--out", ""}, "the meeting folder is an empty path; name a folder"},
        {{"record", "--out", dir.file("m"), "--scratch", ""}, "the scratch folder is an empty path; name a folder"},
        {{"settle-list", ""}, "the scratch folder is an empty path; name a folder"},
        {{"settle", "", "--only", "7"}, "the scratch folder is an empty path; name a folder"},
    };
    for (const Case& c : cases) {
        // The argument count tells the two record cases apart in a failure message, 3 against 5.
        SCOPED_TRACE(c.arguments[0] + " " + std::to_string(c.arguments.size()));
        RunOptions options = onSimulation(dir, kMachine, "stop\n");
        options.workingDirectory = dir.file("work");
        const auto result = runCore(c.arguments, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(lines(result), std::vector<json>{json({{"event", "error"}, {"fatal", true}, {"message", c.message}})});
    }
    EXPECT_FALSE(fs::exists(dir.file("m")));
    // The track has to stay where it was, and neither track name may turn up in the working folder
    // itself.
    EXPECT_TRUE(fs::exists(dir.file("work/7/mic.flac")));
    EXPECT_FALSE(fs::exists(dir.file("work/mic.flac")));
    EXPECT_FALSE(fs::exists(dir.file("work/system.flac")));
}

// Something other than a file or a folder where the engine expects one is named and
// refused; nothing waits for a writer on a named pipe.
TEST(AuxPrograms, ANamedPipeInAFilesPlaceIsRefusedNeverWaitedOn) {
    TempDir dir;
    const std::string pipe = dir.file("meeting");
    // Opening a named pipe for reading normally blocks until something opens it for writing.
    // Nothing does so here, so a command that waited would be stopped by the time limit and fail
    // the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto recorded = runCore({"record", "--out", pipe}, onSimulation(dir, kMachine, "stop\n"));
    EXPECT_EQ(recorded.exitCode, 1);
    EXPECT_EQ(lines(recorded),
              std::vector<json>{
                  json({{"event", "error"}, {"fatal", true}, {"message", "cannot create " + pipe + ": a named pipe, not a folder"}})});

    // A scratch folder whose track is a named pipe keeps it, and says why.
    fs::create_directories(dir.file("scratch/7"));
    fs::create_directories(dir.file("meeting folder"));
    ASSERT_EQ(::mkfifo(dir.file("scratch/7/system.flac").c_str(), 0600), 0);
    // The "destination" file holds the path of the meeting folder the tracks belong to, so the
    // copy is really attempted and fails on the pipe alone.
    std::ofstream(dir.file("scratch/7/destination")) << dir.file("meeting folder");
    const auto settled = runCore({"settle", dir.file("scratch")});
    // A track that could not be copied does not make the command fail: the status stays 0, and the
    // failure shows in the message and in the "failed" count of the closing event.
    EXPECT_EQ(settled.exitCode, 0);
    const auto events = lines(settled);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["message"], "system.flac: copy failed: cannot open " + dir.file("scratch/7/system.flac") +
                                        ": a named pipe, not a file, audio kept in " + dir.file("scratch/7"));
    EXPECT_EQ(events[1], json::parse(R"({"event": "settled", "failed": 1, "id": "7", "locked": false, "moved": []})"));
}

// A recording that cannot start takes back the folders it made and nothing else: a meeting
// folder that was there before (the application makes it) stays, and a name in the way is
// named with what stands there.
TEST(AuxPrograms, RecordThatCannotStartTakesBackOnlyTheFoldersItMade) {
    TempDir dir;
    RunOptions noServer;
    noServer.environment = {{"TOLVEK_AUDIO_BACKEND", std::nullopt}, {"PULSE_SERVER", "unix:" + dir.file("nobody-listens")}};
    noServer.input = "stop\n";
    fs::create_directories(dir.file("meeting"));
    fs::create_directories(dir.file("scratch"));
    // The meeting folder and the scratch root exist beforehand, and only "scratch/7" is missing.
    // Clean-up therefore has to tell what this run created from what it merely used.
    EXPECT_EQ(runCore({"record", "--out", dir.file("meeting"), "--scratch", dir.file("scratch/7")}, noServer).exitCode, 1);
    EXPECT_TRUE(fs::is_directory(dir.file("meeting")));
    EXPECT_TRUE(fs::is_empty(dir.file("meeting")));
    EXPECT_TRUE(fs::is_directory(dir.file("scratch")));
    EXPECT_FALSE(fs::exists(dir.file("scratch/7")));

    std::ofstream(dir.file("a file")) << "x";
    // A symbolic link whose target is missing. Creating a folder through it would make "gone"
    // appear, which the loop below rules out.
    fs::create_symlink(dir.file("gone"), dir.file("link"));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {"a file as the scratch folder",
         {"record", "--out", dir.file("new/meeting"), "--scratch", dir.file("a file")},
         "cannot create " + dir.file("a file") + ": a regular file, not a folder"},
        {"a file on the way to the scratch folder",
         {"record", "--out", dir.file("new/meeting"), "--scratch", dir.file("a file/7")},
         "cannot create " + dir.file("a file/7") + ": " + dir.file("a file") + " is a regular file, not a folder"},
        {"the meeting folder through a link to nowhere",
         {"record", "--out", dir.file("link")},
         "cannot create " + dir.file("link") + ": a symbolic link to " + dir.file("gone") + ", which does not exist"},
        {"the scratch folder through a link to nowhere",
         {"record", "--out", dir.file("new/meeting"), "--scratch", dir.file("link/7")},
         "cannot create " + dir.file("link/7") + ": " + dir.file("link") + " is a symbolic link to " + dir.file("gone") +
             ", which does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto recorded = runCore(c.arguments, onSimulation(dir, kMachine, "stop\n"));
        EXPECT_EQ(recorded.exitCode, 1);
        EXPECT_EQ(lines(recorded), std::vector<json>{json({{"event", "error"}, {"fatal", true}, {"message", c.message}})});
        // Neither level of "new/meeting" existed, so a leftover parent would fail the test even
        // with the inner folder removed.
        EXPECT_FALSE(fs::exists(dir.file("new")));
        EXPECT_FALSE(fs::exists(dir.file("gone")));
    }
}

// A scratch root that does not exist yet lists nothing (the application asks at every start);
// something else in its place is refused by name instead of being listed as empty.
TEST(AuxPrograms, ScratchRootsThatAreNoFoldersAreRefused) {
    TempDir dir;
    std::ofstream(dir.file("file")) << "x";
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    fs::create_symlink(dir.file("gone"), dir.file("link"));
    struct Case {
        std::string root;
        std::string reason; // empty: an empty listing
    };
    // The first two roots are merely absent, at one level or two, and count as empty. The others
    // meet something that is not a folder, and a file in the middle of the path is reported in the
    // system's own words.
    const Case cases[] = {
        {dir.file("missing"), ""},
        {dir.file("missing/deeper"), ""},
        {dir.file("file"), "a regular file, not a folder"},
        {dir.file("pipe"), "a named pipe, not a folder"},
        {dir.file("link"), "a symbolic link to " + dir.file("gone") + ", which does not exist"},
        {dir.file("file/below"), "Not a directory"},
    };
    for (const Case& c : cases) {
        // Both commands must judge the root alike, even when settle is limited to a single
        // recording that is not there.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"settle-list", c.root}, std::vector<std::string>{"settle", c.root, "--only", "7"}}) {
            SCOPED_TRACE(arguments[0] + " " + c.root);
            const auto result = runCore(arguments);
            if (c.reason.empty()) {
                EXPECT_EQ(result.exitCode, 0);
                // Nothing at all is printed for an absent root, not even an empty event, so a
                // caller has to take status 0 without output as "no recordings".
                EXPECT_EQ(result.out, "");
            } else {
                EXPECT_EQ(result.exitCode, 1);
                EXPECT_EQ(lines(result),
                          std::vector<json>{json({{"event", "error"},
                                                  {"fatal", true},
                                                  {"message", "cannot read the scratch folder " + c.root + ": " + c.reason}})});
            }
        }
    }
    // Asking about a missing root must not create it.
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// The simulated sound system's scenario is read without waiting: a named pipe in its place
// fails every command at once, with the reason.
TEST(AuxPrograms, AScenarioThatIsANamedPipeIsRefusedNotWaitedOn) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("scenario").c_str(), 0600), 0);
    RunOptions options;
    options.environment = {{"TOLVEK_AUDIO_BACKEND", "sim"}, {"TOLVEK_AUDIO_SIM", dir.file("scenario")}};
    const auto devices = runCore({"devices"}, options);
    EXPECT_EQ(devices.exitCode, 1);
    ASSERT_EQ(lines(devices).size(), 1u) << devices.out;
    const std::string message = lines(devices)[0]["message"];
    // Searched for anywhere in the message, not at its start, because the failed operation and its
    // status come before the reason.
    EXPECT_NE(message.find("audio scenario: cannot read \"" + dir.file("scenario") + "\": a named pipe, not a file"),
              std::string::npos)
        << message;
}
