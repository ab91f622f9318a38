// One application per library: the lock beside it, and the request that brings the
// running application forward.
#include "app/startup/InstanceLock.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;

// A copy of this program that takes the lock, says so through `ready` and waits. It keeps
// SIGUSR1's default action, so a request to come forward ends it with that signal.
pid_t holder(const std::string& appData, int ready[2])
{
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        std::unique_ptr<InstanceLock> lock = InstanceLock::acquire(appData);
        char held = lock ? 'y' : 'n';
        (void)::write(ready[1], &held, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    EXPECT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    ::close(ready[0]);
    return child;
}

TEST(InstanceLock, ASecondStartAsksTheFirstToComeForwardAndGetsNoLock)
{
    tolvek::testing::TempDir root;
    const std::string appData = root.path() + "/data/dev.tolvek.app";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t first = holder(appData, ready);

    const std::string file = InstanceLock::path(appData);
    std::ifstream in(file);
    pid_t written = 0;
    in >> written;
    EXPECT_EQ(written, first);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(appData).permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_TRUE(InstanceLock::acquire(appData) == nullptr);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;

    // The lock ends with the process that held it.
    EXPECT_TRUE(InstanceLock::acquire(appData) != nullptr);
}

TEST(InstanceLock, AnIdThatNamesAnotherProgramIsNeverSignalled)
{
    tolvek::testing::TempDir root;
    const std::string appData = root.path();
    // Holds the lock without writing its own id; the file names a process of another
    // program, as an id left by an earlier run could.
    pid_t other = ::fork();
    if (other == 0) {
        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int fd = ::open(InstanceLock::path(appData).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string id = std::to_string(other) + "\n";
    ASSERT_EQ(::write(fd, id.data(), id.size()), static_cast<ssize_t>(id.size()));
    pid_t locker = ::fork();
    if (locker == 0) {
        ::flock(fd, LOCK_EX);
        for (;;)
            ::pause();
    }
    ::close(fd);
    // Until the child holds it.
    for (int i = 0; i < 500; ++i) {
        int probe = ::open(InstanceLock::path(appData).c_str(), O_RDWR);
        bool held = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
        ::close(probe);
        if (held)
            break;
        ::usleep(10000);
    }

    EXPECT_TRUE(InstanceLock::acquire(appData) == nullptr);
    int status = 0;
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other program was signalled";
    ::kill(other, SIGKILL);
    ::kill(locker, SIGKILL);
    ::waitpid(other, &status, 0);
    ::waitpid(locker, &status, 0);
}

} // namespace
} // namespace tolvek::app
