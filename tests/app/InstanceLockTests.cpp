// One application per library: the lock beside it, and the request that brings the
// running application forward.
#include "ServiceHarness.h"

#include "app/startup/InstanceLock.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;

// Both starts are played in one process, so the lock has to conflict between two acquire calls of
// the same process too. Neither the data folder nor its parent exists yet; acquire makes both.
TEST(InstanceLock, ASecondStartAsksTheFirstToComeForwardAndGetsNoLock) {
    tolvek::testing::TempDir root;
    const std::string appData = root.path() + "/data/dev.tolvek.app";
    std::unique_ptr<InstanceLock> first = InstanceLock::acquire(appData).lock;
    ASSERT_TRUE(first != nullptr);
    int requests = 0;
    first->answerRequests([&requests] { ++requests; });
    // Masking with perms::all leaves the nine rwx bits, so a set-group-ID bit inherited from the
    // parent folder does not count. The file has to be 0600 and the folder below 0700.
    EXPECT_EQ(fs::status(InstanceLock::path(appData)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(appData).permissions() & fs::perms::all, fs::perms::owner_all);

    InstanceLock::Outcome second = InstanceLock::acquire(appData);
    EXPECT_TRUE(second.lock == nullptr);
    // A null lock with an empty failure means that another instance holds the library. A null lock
    // with a text means that the lock could not be taken.
    EXPECT_EQ(second.failure, "");
    EXPECT_TRUE(testing::spinUntil([&] { return requests == 1; }, std::chrono::seconds(10)));

    // Another library is another lock.
    EXPECT_TRUE(InstanceLock::acquire(root.path() + "/other").lock != nullptr);
    // The lock ends with its holder.
    first.reset();
    // The same call returned null while first was held. The lock it gets now is a temporary and
    // ends with this statement.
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
    // acquire made the folder and the lock file for their owner alone, so both are opened up after
    // it. Otherwise the other user would fail on permissions and never find the lock held.
    fs::permissions(appData, fs::perms::all);
    fs::permissions(InstanceLock::path(appData), fs::perms::all);
    pid_t stranger = ::fork();
    if (stranger == 0) {
        // The group goes first, because after setuid the process may no longer change it. _exit
        // skips the exit handlers and destructors copied from the parent, and 2 tells a failed
        // switch from a wrong outcome, which is 1.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        InstanceLock::Outcome outcome = InstanceLock::acquire(appData);
        ::_exit(outcome.lock == nullptr && outcome.failure.empty() ? 0 : 1);
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 at once while the child runs, so the parent is not blocked
    // while the child asks. The child can be reaped once only, and that call fills status.
    ASSERT_TRUE(testing::spinUntil([&] { return ::waitpid(stranger, &status, WNOHANG) == stranger; }));
    // The raw status is printed on failure: exit code 1 shows as 256 and 2 as 512, while a signal
    // shows as a small number.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The condition never holds, so this waits the full 300 ms and gives a late request time to be
    // counted before the check for zero.
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(requests, 0);
}

// A lock that cannot be made or taken never lets a start run on the library as if it held
// it: a second start could not tell that the first one runs, and both would record.
TEST(InstanceLock, ALockThatCannotBeTakenIsAFailureThatSaysWhy) {
    struct Case {
        const char* name;
        // Runs before acquire, when neither appData nor its parent exists, so each case creates
        // the folders it needs.
        std::function<void(const std::string& appData)> arrange;
        std::string why; // in the failure, after the path
    };
    const Case cases[] = {
        {"a folder in the lock's place", [](const std::string& appData) { fs::create_directories(appData + "/tolvek.lock"); },
         "could not be opened: Is a directory."},
        {"a link in the lock's place",
         [](const std::string& appData) {
             fs::create_directories(appData);
             // The target resolves to data/elsewhere under the root, which does not exist. An open
             // that followed the link could create it there, which the last check of the loop
             // would notice.
             fs::create_symlink(appData + "/../elsewhere", appData + "/tolvek.lock");
         },
         "could not be opened: it is a symbolic link, not a file."},
        {"a pipe in the lock's place",
         [](const std::string& appData) {
             fs::create_directories(appData);
             // ASSERT_EQ returns from this lambda only; the case then goes on to acquire.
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
        // The lock file lies inside appData, so this holds whether the message names the file or
        // the folder.
        EXPECT_NE(outcome.failure.find(appData), std::string::npos) << outcome.failure;
        EXPECT_TRUE(outcome.failure.ends_with(item.why)) << outcome.failure;
        EXPECT_FALSE(fs::exists(root.path() + "/data/elsewhere"));
    }
}

// The owner's own data folder made read-only (chmod 0500), with or without a lock file left
// in it by an earlier run; without root, or as root through another user.
TEST(InstanceLock, ADataFolderTheUserCannotWriteIsAFailure) {
    for (bool leftLock : {false, true}) {
        SCOPED_TRACE(leftLock ? "a lock file left in it" : "no lock file");
        tolvek::testing::TempDir root;
        const std::string appData = root.path() + "/data";
        const std::string lock = InstanceLock::path(appData);
        fs::create_directories(appData);
        if (leftLock) std::ofstream(lock) << "";
        // Mode 0500 still lets the owner open a file that is already there, so with a leftover
        // lock file the folder itself is reported. Without one, creating the file is what fails.
        const std::string expected = leftLock ? "The folder " + appData + " cannot be written: Permission denied."
                                              : "The lock file " + lock + " could not be opened: Permission denied.";
        int status = testing::asBoundUser(
            [&](uid_t user) {
                // Others may pass through the root to a path they know, but not list it.
                fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_exec);
                if (leftLock) {
                    // Without this the leftover file would stay root's and could not be opened for
                    // writing, giving the other message. A group of -1 leaves the group as it is.
                    ASSERT_EQ(::chown(lock.c_str(), user, static_cast<gid_t>(-1)), 0);
                }
                ASSERT_EQ(::chown(appData.c_str(), user, static_cast<gid_t>(-1)), 0);
                ASSERT_EQ(::chmod(appData.c_str(), 0500), 0);
            },
            [&] {
                InstanceLock::Outcome outcome = InstanceLock::acquire(appData);
                // The number returned is the result compared below: 3 for a lock that was granted,
                // 1 for a wrong message, 0 for the expected failure.
                if (outcome.lock != nullptr) return 3;
                if (outcome.failure != expected) {
                    std::fprintf(stderr, "failure: %s\n", outcome.failure.c_str());
                    return 1;
                }
                return 0;
            });
        EXPECT_EQ(status, 0);
        // Under 0500 an owner without root could not delete the lock file in the folder, so write
        // access is restored before the temporary folder goes.
        fs::permissions(appData, fs::perms::owner_all);
    }
}

// The data folder may be a link to a folder elsewhere: it runs there when that folder is the
// user's, never in another user's folder, linked or not.
TEST(InstanceLock, ADataFolderOfAnotherUserIsAFailure) {
    tolvek::testing::TempDir root;
    const std::string own = root.path() + "/own";
    fs::create_directories(own);
    fs::create_symlink(own, root.path() + "/own-linked");
    EXPECT_TRUE(InstanceLock::acquire(root.path() + "/own-linked").lock != nullptr);

    // The user's own linked folder has been checked by now; only the part that needs a second user
    // is skipped.
    if (::getuid() != 0) GTEST_SKIP() << "needs a process of another user";
    const std::string theirs = root.path() + "/theirs";
    fs::create_directories(theirs);
    fs::create_symlink(theirs, root.path() + "/theirs-linked");
    fs::permissions(root.path(), fs::perms::all);
    // With the folder open to everyone, permissions cannot cause the failure, which leaves its
    // ownership.
    fs::permissions(theirs, fs::perms::all);
    for (const std::string& appData : {theirs, root.path() + "/theirs-linked"}) {
        SCOPED_TRACE(appData);
        // Nothing is handed over to the user here, so the folder stays root's. The message has to
        // name the path as it was given, the link and not its target.
        int status = testing::asBoundUser([](uid_t) {},
                                          [&] {
                                              InstanceLock::Outcome outcome = InstanceLock::acquire(appData);
                                              return outcome.lock == nullptr &&
                                                             outcome.failure == "The folder " + appData +
                                                                                    " belongs to another user; Tolvek keeps its "
                                                                                    "library only in a folder of yours."
                                                         ? 0
                                                         : 1;
                                          });
        EXPECT_EQ(status, 0);
    }
}

} // namespace
} // namespace tolvek::app
