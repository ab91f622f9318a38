// One application per library: the lock beside it, and the request that brings the
// running application forward.
#include "ServiceHarness.h"

#include "app/startup/InstanceLock.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, ASecondStartAsksTheFirstToComeForwardAndGetsNoLock) {
    tolvek::testing::TempDir root;
    const std::string appData = root.path() + "/data/dev.tolvek.app";
    std::unique_ptr<InstanceLock> first = InstanceLock::acquire(appData);
    ASSERT_TRUE(first != nullptr);
    int requests = 0;
    first->answerRequests([&requests] { ++requests; });
    EXPECT_EQ(fs::status(InstanceLock::path(appData)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(appData).permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_TRUE(InstanceLock::acquire(appData) == nullptr);
    EXPECT_TRUE(testing::spinUntil([&] { return requests == 1; }, std::chrono::seconds(10)));

    // Another library is another lock.
    EXPECT_TRUE(InstanceLock::acquire(root.path() + "/other") != nullptr);
    // The lock ends with its holder.
    first.reset();
    EXPECT_TRUE(InstanceLock::acquire(appData) != nullptr);
}

TEST(InstanceLock, ARequestFromAnotherUserIsIgnored) {
    if (::getuid() != 0) GTEST_SKIP() << "needs to start a process as another user";
    tolvek::testing::TempDir root;
    const std::string appData = root.path() + "/data";
    std::unique_ptr<InstanceLock> first = InstanceLock::acquire(appData);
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
        ::_exit(InstanceLock::acquire(appData) == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(testing::spinUntil([&] { return ::waitpid(stranger, &status, WNOHANG) == stranger; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(requests, 0);
}

} // namespace
} // namespace tolvek::app
