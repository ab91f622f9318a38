// One application per library: the lock beside it, and the request that brings the
// running application forward.
#include "ServiceHarness.h"

#include "app/startup/InstanceLock.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, ASecondStartAsksTheFirstToComeForwardAndGetsNoLock) {
    tolvek::testing::TempDir root;
    const std::string appData = root.path() + "/data/dev.tolvek.app";
    std::unique_ptr<InstanceLock> first = InstanceLock::acquire(appData).lock;
    ASSERT_TRUE(first != nullptr);
    int requests = 0;
    first->answerRequests([&requests] { ++requests; });
    EXPECT_EQ(fs::status(InstanceLock::path(appData)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(appData).permissions() & fs::perms::all, fs::perms::owner_all);

    InstanceLock::Outcome second = InstanceLock::acquire(appData);
    EXPECT_TRUE(second.lock == nullptr);
    EXPECT_EQ(second.failure, "");
    EXPECT_TRUE(testing::spinUntil([&] { return requests == 1; }, std::chrono::seconds(10)));

    // Another library is another lock.
    EXPECT_TRUE(InstanceLock::acquire(root.path() + "/other").lock != nullptr);
    // The lock ends with its holder.
    first.reset();
    EXPECT_TRUE(InstanceLock::acquire(appData).lock != nullptr);
}

TEST(InstanceLock, ARequestFromAnotherUserIsIgnored) {
    if (::getuid() != 0) GTEST_SKIP() << "needs to start a process as another user";
    tolvek::testing::TempDir root;
    const std::string appData = root.path() + "/data";
    std::unique_ptr<InstanceLock> first = InstanceLock::acquire(appData).lock;
    ASSERT_TRUE(first != nullptr);
    int requests = 0;
    first->answerRequests([&requests] { ++requests; });
    // A process of another user that can reach the lock file, finds it held and asks.
    fs::permissions(root.path(), fs::perms::all);
    fs::permissions(appData, fs::perms::all);
    fs::permissions(InstanceLock::path(appData), fs::perms::all);
    pid_t stranger = ::fork();
    if (stranger == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        InstanceLock::Outcome outcome = InstanceLock::acquire(appData);
        ::_exit(outcome.lock == nullptr && outcome.failure.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(testing::spinUntil([&] { return ::waitpid(stranger, &status, WNOHANG) == stranger; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(requests, 0);
}

// A lock that cannot be made or taken never lets a start run on the library as if it held
// it: a second start could not tell that the first one runs, and both would record.
TEST(InstanceLock, ALockThatCannotBeTakenIsAFailureThatSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(const std::string& appData)> arrange;
        std::string why; // in the failure, after the path
    };
    const Case cases[] = {
        {"a folder in the lock's place", [](const std::string& appData) { fs::create_directories(appData + "/tolvek.lock"); },
         "could not be opened: Is a directory."},
        {"a link in the lock's place",
         [](const std::string& appData) {
             fs::create_directories(appData);
             fs::create_symlink(appData + "/../elsewhere", appData + "/tolvek.lock");
         },
         "could not be opened: Too many levels of symbolic links."},
        {"a pipe in the lock's place",
         [](const std::string& appData) {
             fs::create_directories(appData);
             ASSERT_EQ(::mkfifo((appData + "/tolvek.lock").c_str(), 0600), 0);
         },
         "is not a plain file."},
        {"a file in the data folder's place",
         [](const std::string& appData) {
             fs::create_directories(fs::path(appData).parent_path());
             std::ofstream(appData) << "";
         },
         "could not be made: Not a directory."},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        tolvek::testing::TempDir root;
        const std::string appData = root.path() + "/data/dev.tolvek.app";
        item.arrange(appData);
        InstanceLock::Outcome outcome = InstanceLock::acquire(appData);
        EXPECT_TRUE(outcome.lock == nullptr);
        EXPECT_NE(outcome.failure.find(appData), std::string::npos) << outcome.failure;
        EXPECT_TRUE(outcome.failure.ends_with(item.why)) << outcome.failure;
        EXPECT_FALSE(fs::exists(root.path() + "/data/elsewhere"));
    }
}

// As a user without root: a data folder that user cannot write, with or without a lock
// file of theirs left in it by an earlier run.
TEST(InstanceLock, ADataFolderTheUserCannotWriteIsAFailure) {
    if (::getuid() != 0) GTEST_SKIP() << "needs to start a process as another user";
    constexpr uid_t stranger = 65534;
    for (bool leftLock : {false, true}) {
        SCOPED_TRACE(leftLock ? "a lock file left in it" : "no lock file");
        tolvek::testing::TempDir root;
        const std::string appData = root.path() + "/data";
        const std::string lock = InstanceLock::path(appData);
        fs::create_directories(appData);
        fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_exec);
        fs::permissions(appData, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        if (leftLock) {
            std::ofstream(lock) << "";
            ASSERT_EQ(::chown(lock.c_str(), stranger, stranger), 0);
            fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
        }
        const std::string expected = leftLock ? "The folder " + appData + " cannot be written: Permission denied."
                                              : "The lock file " + lock + " could not be opened: Permission denied.";
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(stranger) != 0 || ::setuid(stranger) != 0) ::_exit(2);
            InstanceLock::Outcome outcome = InstanceLock::acquire(appData);
            if (outcome.lock != nullptr) ::_exit(3);
            ::_exit(outcome.failure == expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_TRUE(testing::spinUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

} // namespace
} // namespace tolvek::app
