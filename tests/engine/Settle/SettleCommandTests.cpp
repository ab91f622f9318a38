/*
 * Runs the `tolvek-core` program as a separate process and checks how it lists scratch folders and
 * moves their tracks into meeting folders. Each test lays out files below a temporary root, calls
 * `settle-list` or `settle`, and compares the lines printed with what is then on disk. Running a
 * real process matters for locking, where a third process holds the lock. Failures to settle a
 * folder are read from the output, because the exit code stays 0 for them.
 */
#include "engine/Capture/TrackMover.h"
#include "platform/crypto/Sha256.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tolvek::engine {
namespace {

namespace fs = std::filesystem;
using tolvek::testing::ProcessResult;
using tolvek::testing::TempDir;

// A failed `ASSERT_TRUE` returns from this function only, not from the test that called it, and it
// compiles only in functions returning void.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out) << path;
}

// Writes files given by their paths below `root`, creating folders on the way.
void layOut(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        fs::create_directories((root / name).parent_path());
        writeFile(root / name, content);
    }
}

std::string sha256Of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return crypto::toHex(crypto::Sha256::hash(text.str()));
}

// The term `i / 777` shifts the pattern every 777 bytes. Without it the data would repeat every
// 256 bytes, and a block copied to the wrong place could go unnoticed. Different seeds keep the
// two tracks apart, so swapping them would change the hashes.
std::string trackBytes(std::size_t bytes, int seed) {
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 131 + seed + i / 777) & 0xff);
    return data;
}

ProcessResult core(const std::vector<std::string>& arguments) {
    return tolvek::testing::runProcess(tolvek::testing::binaryPath("tolvek-core"), arguments);
}

// Whether some process holds a flock on the file, read from the kernel's lock table so
// that looking does not take the lock itself.
bool flockHeld(const fs::path& file) {
    // A file that does not exist yet counts as not locked, which lets the caller poll while
    // `flock` is still creating it.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    // The colon and the space mark both ends of the number: inode 123 must match neither 5123 nor
    // 1234.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

// `flock -n <folder>/lock sleep 30` in a process group of its own, ended with the group
// (the lock is also held by flock's child).
class ForeignLockHolder {
public:
    explicit ForeignLockHolder(const fs::path& folder) {
        const std::string lock = (folder / "lock").string();
        std::vector<std::string> words = {"flock", "-n", lock, "sleep", "30"};
        // The pointers refer to the strings in `words`, which must stay alive and unchanged until
        // the process has been spawned. The closing null ends the argument list.
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid, so the destructor can signal
        // `-pid_`.
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawnp(&pid_, "flock", nullptr, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        // After a failed spawn the value of `pid_` is not defined; -1 makes the polling loop and
        // the destructor skip it.
        if (rc != 0) pid_ = -1;
        // Spawning returns before `flock` has the lock, so it is polled for up to 1000 times 10
        // ms, or 10 s. The 30 s sleep outlasts that.
        for (int i = 0; pid_ > 0 && i < 1000 && !flockHeld(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holding_ = pid_ > 0 && flockHeld(lock);
    }
    ~ForeignLockHolder() {
        // Without a child there is nothing to end, and the calls below would hit others: with -1,
        // `kill` would address process 1 and `waitpid` any child of the test.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Fixed at construction. A test has to check it first, or a missing `flock` program would look
    // like a folder that was wrongly treated as unlocked.
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

// An empty track file does not count as audio, whereas five bytes of plain text do.
TEST(SettleCommand, ListsScratchFoldersInOrder) {
    TempDir dir;
    const fs::path root = dir.path();
    layOut(root, {{"b/mic.flac", "audio"}, {"a/system.flac", ""}});

    auto run = core({"settle-list", root.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.outLines(), (std::vector<std::string>{R"({"event":"scratch_entry","holds_audio":false,"id":"a","locked":false})",
                                                        R"({"event":"scratch_entry","holds_audio":true,"id":"b","locked":false})"}));
}

TEST(SettleCommand, LeavesAFolderLockedByAnotherProcessAlone) {
    TempDir dir, meeting;
    const fs::path root = dir.path();
    layOut(root, {{"a/mic.flac", "audio"}});
    ForeignLockHolder holder(root / "a");
    ASSERT_TRUE(holder.holding());

    auto listed = core({"settle-list", root.string()});
    EXPECT_EQ(listed.outLines(), std::vector<std::string>{R"({"event":"scratch_entry","holds_audio":true,"id":"a","locked":true})"});
    // `--dest` pairs a folder id with its meeting folder. A lock held elsewhere is not a failure:
    // the count stays 0 and both folders are left as they were.
    auto settled = core({"settle", root.string(), "--dest", "a=" + meeting.path()});
    EXPECT_EQ(settled.exitCode, 0) << settled.err;
    EXPECT_EQ(settled.outLines(), std::vector<std::string>{R"({"event":"settled","failed":0,"id":"a","locked":true,"moved":[]})"});
    EXPECT_TRUE(fs::exists(root / "a" / "mic.flac"));
    EXPECT_FALSE(fs::exists(fs::path(meeting.path()) / "mic.flac"));
}

TEST(SettleCommand, MovesBothTracksIntoTheGivenMeetingFolder) {
    TempDir dir, meeting;
    const fs::path root = dir.path(), folder = root / "a";
    layOut(
        root,
        {{"a/system.flac", trackBytes(3'000'000, 1)}, {"a/mic.flac", trackBytes(700'000, 2)}, {"a/destination", "/somewhere/else"}});
    // The hashes have to be taken now, because a successful move removes the scratch folder.
    const std::string systemHash = sha256Of(folder / "system.flac"), micHash = sha256Of(folder / "mic.flac");

    auto run = core({"settle", root.string(), "--dest", "a=" + meeting.path()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.outLines(), std::vector<std::string>{
                                  R"({"event":"settled","failed":0,"id":"a","locked":false,"moved":["system.flac","mic.flac"]})"});
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(meeting.path())) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mic.flac", "system.flac"})) << "no .part file is left";
    EXPECT_EQ(sha256Of(fs::path(meeting.path()) / "system.flac"), systemHash);
    EXPECT_EQ(sha256Of(fs::path(meeting.path()) / "mic.flac"), micHash);
    // The whole folder goes, including the `destination` file. The path in that file was not used,
    // as the one given on the command line takes precedence.
    EXPECT_FALSE(fs::exists(folder));
}

TEST(SettleCommand, ReportsEachFailureAsANonFatalErrorBeforeItsSettledLine) {
    TempDir dir;
    const fs::path root = dir.path();
    layOut(root, {{"a/system.flac", "system audio"}, {"a/mic.flac", "mic audio"}, {"b/mic.flac", "audio"}});

    // a: its own folder as the meeting folder (through "..") keeps both tracks; b: no destination.
    auto run = core({"settle", root.string(), "--dest", "a=" + (root / "b" / ".." / "a").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    auto lines = run.outLines();
    ASSERT_EQ(lines.size(), 5u) << run.out;
    // These lines are compared as parsed JSON, so neither the order of the keys nor the escaping
    // of the path matters.
    auto error = [](const std::string& message) { return nlohmann::json{{"event", "error"}, {"fatal", false}, {"message", message}}; };
    // The destination was spelled `b/../a`, which is not the same text as the scratch path, so the
    // two folders must be recognised as one despite the spelling. The message gives the plain path
    // below the root.
    const std::string kept = ": scratch folder is the meeting folder, audio kept in " + (root / "a").string();
    EXPECT_EQ(nlohmann::json::parse(lines[0]), error("system.flac" + kept));
    EXPECT_EQ(nlohmann::json::parse(lines[1]), error("mic.flac" + kept));
    // Both tracks failed, so the count is 2, and this line comes after the two errors it sums up.
    // Folder b is still handled afterwards.
    EXPECT_EQ(lines[2], R"({"event":"settled","failed":2,"id":"a","locked":false,"moved":[]})");
    EXPECT_EQ(nlohmann::json::parse(lines[3]), error("no destination known, audio kept in " + (root / "b").string()));
    EXPECT_EQ(lines[4], R"({"event":"settled","failed":1,"id":"b","locked":false,"moved":[]})");
    EXPECT_TRUE(fs::exists(root / "a" / "system.flac"));
    EXPECT_TRUE(fs::exists(root / "a" / "mic.flac"));
    EXPECT_TRUE(fs::exists(root / "b" / "mic.flac"));
}

} // namespace
} // namespace tolvek::engine
