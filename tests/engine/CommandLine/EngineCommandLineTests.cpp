// Runs the real program over the command table: usage errors, accepted forms, `version`
// and `embed`'s request reading.
#include "engine/Usage.h"

#include "tests/support/BuildPaths.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>

using tolvek::testing::ProcessResult;
using tolvek::testing::RunOptions;
using tolvek::testing::TempDir;

namespace {

// The exit status tells the two apart. An accepted row only demands a status other than 2, so a
// command that starts and then fails, for instance on a missing track, still counts as accepted.
enum class Outcome {
    usage,    // the usage text on standard error, nothing on standard output, status 2
    accepted, // reaches its command: whatever the command does, it is no usage error
};

// `args` leaves out the program's name. `input` is the text given to the command as its standard
// input; a row that omits it gives an empty one, so only commands that need a line to act on or
// stop at spell it out.
struct Row {
    std::vector<std::string> args;
    Outcome outcome;
    std::string input = {};
};

// A sandbox in which an accepted command can run without touching the user's files, the
// network or the model hub.
struct Sandbox {
    TempDir dir;
    std::string meeting, scratch;

    // Makes the directories the rows pass as existing ones. The models directory and the data,
    // cache and config directories named in `options` are not made here, so commands start as they
    // would for a new user.
    Sandbox() {
        meeting = dir.file("meeting");
        scratch = dir.file("scratch");
        std::filesystem::create_directories(meeting);
        std::filesystem::create_directories(scratch);
        std::filesystem::create_directories(dir.file("home"));
    }

    // Returns a fresh value on each call, so a test can change the environment of one run, as the
    // `apps` and `version` tests do, without affecting another. Entries holding `std::nullopt`
    // carry no value at all, which is different from an empty string.
    RunOptions options(const std::string& input, double timeout = 20) const {
        RunOptions o;
        o.input = input;
        o.timeoutSeconds = timeout;
        // Relative paths among the arguments resolve inside the temporary directory, so whatever a
        // row creates under such a name stays out of the source tree.
        o.workingDirectory = dir.path();
        o.environment = {
            {"HOME", dir.file("home")},
            {"XDG_DATA_HOME", dir.file("home/data")},
            {"XDG_CACHE_HOME", dir.file("home/cache")},
            {"XDG_CONFIG_HOME", dir.file("home/config")},
            {"TMPDIR", dir.path()},
            {"TOLVEK_MODELS_DIRECTORY", dir.file("models")},
            {"REGISTRY_URL", "http://127.0.0.1:9"},
            {"MODEL_REGISTRY_URL", "http://127.0.0.1:9"},
            {"HF_TOKEN", std::nullopt},
            {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
            {"HUGGINGFACEHUB_API_TOKEN", std::nullopt},
            {"https_proxy", std::nullopt},
            {"http_proxy", std::nullopt},
            {"TOLVEK_VERSION", std::nullopt},
            {"TOLVEK_BUILD_COMMIT", std::nullopt},
        };
        return o;
    }
};

// Each call is a new process, so nothing passes from one run to the next except the files left in
// the sandbox.
ProcessResult run(const std::vector<std::string>& args, const RunOptions& options) {
    return tolvek::testing::runProcess(tolvek::testing::binaryPath("tolvek-core"), args, options);
}

// Quotes each argument so that an empty one stays visible: `{""}` reads as `tolvek-core ''`, while
// `{}` reads as plain `tolvek-core`.
std::string describe(const std::vector<std::string>& args) {
    std::string text = "tolvek-core";
    for (const auto& a : args) text += " '" + a + "'";
    return text;
}

// With exceptions turned off, `parse` returns a discarded value for a bad line. `is_object()` is
// false for it, so the check fails and shows the line instead of an exception ending the test.
// Output without lines passes.
void expectEveryLineIsAJsonObject(const ProcessResult& result) {
    for (const auto& line : result.outLines()) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << line;
    }
}

} // namespace

// The rows share one sandbox and run in table order, so a later command can find what an earlier
// one wrote to the meeting or scratch directory.
TEST(EngineCommandLine, CommandTableSeparatesUsageErrorsFromAcceptedForms) {
    Sandbox box;
    const std::string m = box.meeting, s = box.scratch;
    // The test never creates this file. The `embed`, `inspect` and `playback` rows that use it
    // test the arguments alone, not the decoding of audio.
    const std::string track = box.dir.file("system.flac");
    using O = Outcome;
    // Neighbouring rows mark where a rule changes. `--expected-speakers` takes 12 and refuses 13;
    // `models` takes `--only` twice but `--missing` once. A `--dest` value needs an equals sign,
    // yet may hold a second one (`id=…=x`) or have nothing before the first. A new option should
    // get rows on both sides of its limit.
    const std::vector<Row> rows = {
        // No command, or not exactly a command word.
        {{}, O::usage},
        {{"Record"}, O::usage},
        {{"model"}, O::usage},
        {{"versions"}, O::usage},
        {{"--help"}, O::usage},
        {{""}, O::usage},

        // record
        {{"record"}, O::usage},
        {{"record", "--out"}, O::usage},
        {{"record", "--out", "--debug"}, O::usage},
        {{"record", "--scratch", s}, O::usage},
        {{"record", "--out", m, "--scratch"}, O::usage},
        {{"record", "--out", m, "--scratch", "--debug"}, O::usage},
        {{"record", "--out", m, "--input"}, O::usage},
        {{"record", "--out", m, "--input", "--debug"}, O::usage},
        {{"record", "--out", m, "--inputs", "a,b"}, O::usage},
        {{"record", "--out", m, "--exclude"}, O::usage},
        {{"record", "--out", m, "--exclude", ""}, O::usage},
        {{"record", "--out", m, "--exclude", "--debug"}, O::usage},
        {{"record", "--out", m}, O::accepted, "stop\n"},
        {{"record", "--out", m, "--out", "--other"}, O::accepted, "stop\n"},
        {{"record", "--debug", "--out", m, "--scratch", s, "--input", "A", "--input", "B", "--exclude", "us.zoom.Zoom",
          "--auto-switch-input", "--not-an-option", "stray"},
         O::accepted,
         "stop\n"},

        // settle-list, settle
        {{"settle-list"}, O::usage},
        {{"settle-list", s, s}, O::usage},
        {{"settle-list", s}, O::accepted},
        {{"settle"}, O::usage},
        {{"settle", s, "--dest"}, O::usage},
        {{"settle", s, "--only"}, O::usage},
        {{"settle", s, "--dest", "no-equals-sign"}, O::usage},
        {{"settle", s, "--move", "x"}, O::usage},
        {{"settle", s, "--only", "a", "--dest"}, O::usage},
        {{"settle", s}, O::accepted},
        {{"settle", s, "--dest", "id=" + m + "=x", "--dest", "=" + m, "--only", "a", "--only", "--b"}, O::accepted},

        // watch, mic-control
        {{"watch", "extra"}, O::usage},
        {{"watch"}, O::accepted},
        {{"mic-control", "--input"}, O::usage},
        {{"mic-control", "--input", "--fixture-mic-mute"}, O::usage},
        {{"mic-control", "--verbose"}, O::usage},
        {{"mic-control", "--fixture-mic-mute", "stray"}, O::usage},
        {{"mic-control", "--input", "A", "B", "--fixture-mic-mute"}, O::usage},
        {{"mic-control", "--fixture-mic-mute"}, O::accepted},
        {{"mic-control", "--input", "A", "--fixture-mic-mute", "A", "--input", "B"}, O::accepted},

        // process
        {{"process"}, O::usage},
        {{"process", ""}, O::usage},
        {{"process", "--expected-speakers", "2"}, O::usage},
        {{"process", m, "--expected-speakers", "13"}, O::usage},
        {{"process", m, "--expected-speakers"}, O::usage},
        {{"process", m, "--clustering-threshold", "nan"}, O::usage},
        {{"process", m, "--expected-speakers", "2", "--expected-speakers", "2"}, O::usage},
        {{"process", m, "--bogus"}, O::usage},
        {{"process", m, "extra"}, O::usage},
        {{"process", m}, O::accepted},
        {{"process", m, "--clustering-threshold", "0.5", "--expected-speakers", "12"}, O::accepted},

        // embed (the request's reading and decoding have tests of their own below)
        {{"embed"}, O::usage},
        {{"embed", track, "extra"}, O::usage},
        {{"embed", track}, O::accepted, "{\"segments\":[]}\n"},

        // inspect, devices, outputs
        {{"inspect"}, O::usage},
        {{"inspect", track, "ignored"}, O::accepted},
        {{"devices", "ignored"}, O::accepted},
        {{"outputs", "ignored"}, O::accepted},

        // commands that take nothing
        {{"permissions", "x"}, O::usage},
        {{"version", "x"}, O::usage},
        {{"models-status", "x"}, O::usage},
        {{"app-icon", "x"}, O::usage},
        {{"apps", "x"}, O::usage},
        {{"permissions"}, O::accepted},
        {{"apps"}, O::accepted},
        {{"models-status"}, O::accepted},
        {{"app-icon"}, O::accepted, "{\"bundle_id\":\"org.example.NotInstalled\"}\n"},

        // request-permission
        {{"request-permission"}, O::usage},
        {{"request-permission", "camera"}, O::usage},
        {{"request-permission", "Microphone"}, O::usage},
        {{"request-permission", "microphone", "x"}, O::usage},
        {{"request-permission", "microphone"}, O::accepted},
        {{"request-permission", "system-audio"}, O::accepted},

        // models
        {{"models", "--force"}, O::usage},
        {{"models", "--missing", "--missing"}, O::usage},
        {{"models", "--missing", "--verify"}, O::usage},
        {{"models", "--only"}, O::usage},
        {{"models", "--only", "ASR"}, O::usage},
        {{"models", "--only", "vad"}, O::usage},
        {{"models", "--all"}, O::usage},
        {{"models", "asr"}, O::usage},
        {{"models"}, O::accepted},
        {{"models", "--force", "--only", "asr"}, O::accepted},
        {{"models", "--only", "asr", "--only", "diarizer", "--missing"}, O::accepted},

        // playback checks its own arguments inside its task
        {{"playback", "--mic", box.dir.file("mic.flac"), "--system", track}, O::accepted},
    };

    for (const auto& row : rows) {
        // All rows share the same assertions, so without this trace a failure would not tell which
        // command line caused it.
        SCOPED_TRACE(describe(row.args));
        auto result = run(row.args, box.options(row.input));
        if (row.outcome == O::usage) {
            EXPECT_EQ(result.exitCode, 2);
            // Compares the whole text, so any extra diagnostic beside the usage text fails the
            // row.
            EXPECT_EQ(result.err, tolvek::engine::usageText);
            EXPECT_EQ(result.out, "");
        } else {
            EXPECT_NE(result.exitCode, 2);
            // Other words on standard error are allowed; only the heading that opens the usage
            // text is ruled out.
            EXPECT_EQ(result.err.find("usage:"), std::string::npos) << result.err;
            expectEveryLineIsAJsonObject(result);
        }
    }
}

TEST(EngineCommandLine, UsageTextNamesEveryCommandInNineteenLines) {
    Sandbox box;
    auto result = run({}, box.options(""));
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    // This must be an assertion that stops the test: the last check subtracts 23 from the size,
    // which is unsigned and would wrap round on a shorter text, making `substr` throw.
    ASSERT_EQ(result.err.size(), 876u);
    // The text ends with a line feed, so 19 line feeds mean 19 lines: the `usage:` heading and 18
    // more. Adding a command changes this count and the size above.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 19);
    // The leading line feed ties the match to whole lines, so `outputs` must come directly before
    // `apps`.
    EXPECT_NE(result.err.find("\n  tolvek-core outputs\n  tolvek-core apps\n"), std::string::npos);
    EXPECT_EQ(result.err.substr(0, 7), "usage:\n");
    // The expected last line is 23 characters long: two spaces, 11 for the program, a space, 8 for
    // the command and the line feed.
    EXPECT_EQ(result.err.substr(result.err.size() - 23), "  tolvek-core app-icon\n");
}

TEST(EngineCommandLine, AppsListsTheMenusApplicationsByName) {
    Sandbox box;
    auto options = box.options("");
    // This is `XDG_DATA_HOME` from `options` with `applications` added, so the two paths must be
    // changed together.
    const std::string user = box.dir.file("home/data/applications");
    const std::string system = box.dir.file("system/applications");
    std::filesystem::create_directories(user);
    // An entry in a subdirectory gets an id with a hyphen in place of the slash:
    // `kde/konsole.desktop` is reported as `kde-konsole`.
    std::filesystem::create_directories(system + "/kde");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // command starts. It does not create directories, and a failed open goes unreported, so the
    // directories must be made first.
    auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
    write(system + "/firefox-esr.desktop", "[Desktop Entry]\nType=Application\nName=Firefox ESR\nExec=firefox-esr %u\n");
    write(system + "/kde/konsole.desktop", "[Desktop Entry]\nType=Application\nName=Konsole\nExec=konsole\n");
    // This entry, the link, the hidden one and the one for KDE alone must each be missing from the
    // output, each for a different key.
    write(system + "/helper.desktop", "[Desktop Entry]\nType=Application\nName=Helper\nNoDisplay=true\nExec=helper\n");
    write(system + "/link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=https://example.org\n");
    write(system + "/us.zoom.Zoom.desktop", "[Desktop Entry]\nType=Application\nName=Zoom\nExec=zoom\n");
    // The user's own entry hides the system's entry of the same id.
    write(user + "/us.zoom.Zoom.desktop", "[Desktop Entry]\nType=Application\nName=Zoom Workplace\nExec=zoom\n");
    write(user + "/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\nExec=gone\n");
    // Names in the session's language, escapes decoded; entries of other desktops left out.
    write(system + "/org.gnome.Nautilus.desktop",
          "[Desktop Entry]\nType=Application\nName=Files\nName[de]=Dateien\\sund\\sOrdner\nExec=nautilus\n");
    // The session is `ubuntu:GNOME`, which has no `KDE` part, so this entry is left out. Konsole
    // stays despite its `kde` directory, because only the key counts.
    write(system + "/kde-only.desktop", "[Desktop Entry]\nType=Application\nName=Dolphin\nOnlyShowIn=KDE;\nExec=dolphin\n");
    // Names the parent directory; the command looks in `applications` below it.
    options.environment["XDG_DATA_DIRS"] = box.dir.file("system");
    options.environment["XDG_CURRENT_DESKTOP"] = "ubuntu:GNOME";
    // `LC_ALL` and `LC_MESSAGES` take precedence over `LANG`, so a value from the developer's own
    // session would decide the language instead of the German one set below.
    options.environment["LC_ALL"] = std::nullopt;
    options.environment["LC_MESSAGES"] = std::nullopt;
    options.environment["LANG"] = "de_DE.UTF-8";
    auto result = run({"apps"}, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The order follows the displayed name, not the id: `org.gnome.Nautilus` comes first because
    // it shows as "Dateien und Ordner". Comparing the full text also fixes the order of the keys
    // and proves that no left-out entry slips in.
    EXPECT_EQ(result.out, "{\"event\":\"installed_app\",\"id\":\"org.gnome.Nautilus\",\"name\":\"Dateien und Ordner\"}\n"
                          "{\"event\":\"installed_app\",\"id\":\"firefox-esr\",\"name\":\"Firefox ESR\"}\n"
                          "{\"event\":\"installed_app\",\"id\":\"kde-konsole\",\"name\":\"Konsole\"}\n"
                          "{\"event\":\"installed_app\",\"id\":\"us.zoom.Zoom\",\"name\":\"Zoom Workplace\"}\n");
}

namespace {

// The full hash of the commit the source tree is checked out at, or nothing when the tree
// has no git history of its own (or git is missing).
std::string checkoutCommit() {
    const std::string source = tolvek::testing::sourceDir();
    // One call prints two lines, the top directory of the work tree and then the hash. The quotes
    // keep a path with spaces in one piece, and git's own complaints are dropped.
    std::FILE* git = ::popen(("git -C '" + source + "' rev-parse --show-toplevel HEAD 2>/dev/null").c_str(), "r");
    if (!git) return {};
    std::string answer;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, git)) answer += buffer;
    // The status is not zero when git is missing, when there is no repository and when the
    // repository has no commit yet, so all three end as "no history".
    if (::pclose(git) != 0) return {};
    const auto feed = answer.find('\n');
    if (feed == std::string::npos) return {};
    std::error_code ec;
    // Git also searches parent directories, so a tree unpacked inside another repository would get
    // that repository's hash. `equivalent` compares the directories themselves, not their
    // spelling, so a symbolic link does not matter, and with `ec` it returns false instead of
    // throwing.
    if (!std::filesystem::equivalent(answer.substr(0, feed), source, ec)) return {};
    std::string hash = answer.substr(feed + 1);
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    return hash;
}

} // namespace

// The commit is the one the tree was checked out at when it was built, not a fixed text; only
// a tree without a history of its own takes TOLVEK_BUILD_COMMIT from the environment.
TEST(EngineCommandLine, VersionReportsTheCheckoutsCommitWhateverTheEnvironment) {
    Sandbox box;
    auto plain = run({"version"}, box.options(""));
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.err, "");
    const auto event = nlohmann::json::parse(plain.out);
    // The library's default object sorts its keys, so this round trip holds only if the program
    // prints a single compact object with sorted keys and one line feed.
    EXPECT_EQ(plain.out, event.dump() + "\n");
    EXPECT_EQ(event["event"], "version");
    EXPECT_EQ(event["version"], "0.5.5");
    const std::string commit = event["commit"];
    const std::string checkout = checkoutCommit();
    if (checkout.empty()) {
        // `options` gives `TOLVEK_BUILD_COMMIT` no value, so a tree without history has nothing to
        // report here; the second run below supplies one.
        EXPECT_EQ(commit, "unknown");
    } else {
        // The program may shorten the hash. The minimum length matters because an empty commit
        // would pass the prefix check below.
        EXPECT_GE(commit.size(), 8u);
        // `rfind` with position 0 looks only at the start, so this asks whether `commit` is a
        // prefix of the full hash.
        EXPECT_EQ(checkout.rfind(commit, 0), 0u) << commit << " is not the checkout's commit " << checkout;
    }

    auto options = box.options("");
    options.environment["TOLVEK_VERSION"] = "9.9.9";
    options.environment["TOLVEK_BUILD_COMMIT"] = "deadbeef";
    auto overridden = run({"version"}, options);
    EXPECT_EQ(overridden.exitCode, 0);
    const auto withEnvironment = nlohmann::json::parse(overridden.out);
    EXPECT_EQ(withEnvironment["version"], "0.5.5");
    // With a checkout, the answer must equal that of the first run; `deadbeef` appears only when
    // there is no history. The version stays the same in both cases.
    EXPECT_EQ(withEnvironment["commit"], checkout.empty() ? "deadbeef" : commit);
}

TEST(EngineCommandLine, EmbedRequestReadingFailuresAreFatalErrors) {
    Sandbox box;
    // The file does not exist, so the checks on the message make sure that the failure reported is
    // the request's and not the missing track's.
    const std::string track = box.dir.file("system.flac");

    auto empty = run({"embed", track}, box.options(""));
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(empty.out, "{\"event\":\"error\",\"fatal\":true,\"message\":\"Could not read embedding request\"}\n");
    EXPECT_EQ(empty.err, "");

    // Only the first line is the request: a valid second line does not rescue it.
    for (const std::string input : {"not json\n{\"segments\":[]}\n", "{\"segments\":[{\"segment_id\":1}]}\n", "{\"segments\":{}}",
                                    "[]\n", "{\"segments\":[{\"segment_id\":1,\"start\":0,\"end\":2e308}]}\n"}) {
        // Each input fails in its own way: text that is not JSON, a segment without start and end,
        // `segments` as an object, an array at the top, and an end of 2e308, which is beyond the
        // largest double (about 1.8e308).
        SCOPED_TRACE(input);
        auto result = run({"embed", track}, box.options(input));
        EXPECT_EQ(result.exitCode, 1);
        auto lines = result.outLines();
        // Stops the test on a wrong count, because `lines[0]` is read next.
        ASSERT_EQ(lines.size(), 1u);
        auto event = nlohmann::json::parse(lines[0]);
        EXPECT_EQ(event["event"], "error");
        EXPECT_EQ(event["fatal"], true);
        EXPECT_FALSE(event.contains("kind"));
        EXPECT_NE(event["message"].get<std::string>().find("request"), std::string::npos) << lines[0];
    }
}
