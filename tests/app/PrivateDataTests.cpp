// The application's data folder and the library in it are the user's alone, also when an
// earlier version made them readable by others.
#include "app/startup/PrivateData.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;

fs::perms mode(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

constexpr fs::perms folder = fs::perms::owner_all;
constexpr fs::perms file = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms open755 =
    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms open644 = file | fs::perms::group_read | fs::perms::others_read;

TEST(PrivateData, AFreshDataFolderAndItsFoldersAreMadeTheUsersAlone) {
    tolvek::testing::TempDir root;
    mode_t before = ::umask(022);
    const std::string appData = root.path() + "/data/dev.tolvek.app";
    PrivateData::tighten(appData);
    ::umask(before);
    for (const std::string& path : {appData, appData + "/models", appData + "/webkit"}) EXPECT_EQ(mode(path), folder) << path;
}

TEST(PrivateData, AnExistingOpenDataFolderIsNarrowedOnce) {
    tolvek::testing::TempDir root;
    const std::string appData = root.path() + "/dev.tolvek.app";
    const std::string elsewhere = root.path() + "/elsewhere";
    fs::create_directories(appData + "/models/parakeet");
    fs::create_directories(appData + "/webkit");
    fs::create_directories(elsewhere);
    for (const char* name : {"tolvek.db", "tolvek.db-wal", "tolvek.db-shm", "startup.log"}) std::ofstream(appData + "/" + name) << "x";
    fs::create_symlink(elsewhere, appData + "/linked");
    for (const std::string& path : {appData, appData + "/models", appData + "/models/parakeet", appData + "/webkit", elsewhere})
        fs::permissions(path, open755);
    for (const char* name : {"tolvek.db", "tolvek.db-wal", "tolvek.db-shm", "startup.log"})
        fs::permissions(appData + "/" + name, open644);
    const auto stickyGroup = fs::perms::owner_all | fs::perms::group_all;
    fs::permissions(appData + "/webkit", stickyGroup);

    PrivateData::tighten(appData);

    struct Expected {
        std::string path;
        fs::perms mode;
    };
    const Expected expected[] = {
        {appData, folder},
        {appData + "/models", folder},
        {appData + "/webkit", folder},
        {appData + "/tolvek.db", file},
        {appData + "/tolvek.db-wal", file},
        {appData + "/tolvek.db-shm", file},
        // Inside a private folder, the rest is out of others' reach already and stays as it is.
        {appData + "/models/parakeet", open755},
        {appData + "/startup.log", open644},
        // What a link points at is not the application's to change.
        {elsewhere, open755},
    };
    for (const Expected& item : expected) EXPECT_EQ(mode(item.path), item.mode) << item.path;
    // Only once: a second start finds nothing to change.
    PrivateData::tighten(appData);
    EXPECT_EQ(mode(appData), folder);
}

// A data folder that is a link to a folder of the user's (on another disk, say): that folder
// holds the library, so it is the one made private; links inside it stay alone.
TEST(PrivateData, ADataFolderThatIsALinkMakesItsFolderPrivate) {
    tolvek::testing::TempDir root;
    const std::string target = root.path() + "/other-disk/tolvek";
    const std::string appData = root.path() + "/dev.tolvek.app";
    fs::create_directories(target + "/models");
    fs::permissions(target, open755);
    fs::create_symlink(target, appData);
    PrivateData::tighten(appData);
    EXPECT_TRUE(fs::is_symlink(appData));
    EXPECT_EQ(mode(target), folder);
    EXPECT_EQ(mode(target + "/models"), folder);
}

// A library or a folder linked to somewhere else is left as it is, without a word at every start.
TEST(PrivateData, LinkedLibraryAndFoldersAreLeftAloneQuietly) {
    tolvek::testing::TempDir root;
    const std::string appData = root.path() + "/dev.tolvek.app";
    const std::string elsewhere = root.path() + "/elsewhere";
    fs::create_directories(appData);
    fs::create_directories(elsewhere + "/models");
    std::ofstream(elsewhere + "/tolvek.db") << "x";
    fs::permissions(elsewhere + "/tolvek.db", open644);
    fs::permissions(elsewhere + "/models", open755);
    fs::create_symlink(elsewhere + "/tolvek.db", appData + "/tolvek.db");
    fs::create_symlink(elsewhere + "/models", appData + "/models");
    ::testing::internal::CaptureStderr();
    PrivateData::tighten(appData);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(mode(elsewhere + "/tolvek.db"), open644);
    EXPECT_EQ(mode(elsewhere + "/models"), open755);
}

} // namespace
} // namespace tolvek::app
