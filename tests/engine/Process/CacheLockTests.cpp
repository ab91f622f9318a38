/*
 * Exercises an exclusive lock on `.maintenance.lock` under a cache root, all within one process.
 * An flock belongs to the open file description, so a second open in the same process conflicts
 * just as one from another process would. lockIsFree probes the lock from outside the object under
 * test, and openDescriptors is read before and after a failing acquire to show that nothing stays
 * open. Most waiting tests pass a sleeper that releases the holder or cancels the token from
 * inside the wait, so they need neither a second thread nor real pauses; the last one uses the
 * default pause and a worker.
 */
#include "tests/engine/Process/support/ModelStoreTestSupport.h"

#include "engine/Process/CacheLock.h"
#include "speech/Shared/TaskCancellation.h"

#include <fcntl.h>
#include <sys/file.h>

using namespace tolvek::engine;
using namespace tolvek::engine::storetest;

namespace {

// Whether another open file description could take the lock right now.
bool lockIsFree(const fs::path& root) {
    // Opened without O_CREAT, so the probe cannot create the file it looks for; a missing file
    // reads as "not free".
    const int fd = ::open((root / ".maintenance.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB answers at once instead of waiting. A lock won here goes away with the close below,
    // as no other descriptor shares this description.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

std::size_t openDescriptors() { return entryCount("/proc/self/fd"); }

} // namespace

TEST(CacheLock, CreatesTheLockFileOwnerOnlyInsideANewRootAndHoldsItWhileAlive) {
    tolvek::testing::TempDir temp;
    // Neither "a" nor "a/b" exists yet, so acquire has to create both levels.
    const fs::path root = fs::path(temp.path()) / "a" / "b";
    {
        auto lock = CacheLock::acquire(root, false);
        struct stat info;
        ASSERT_EQ(::stat((root / ".maintenance.lock").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(lockIsFree(root));
    }
    EXPECT_TRUE(lockIsFree(root)) << "releasing the object releases the lock";
    EXPECT_TRUE(fs::exists(root / ".maintenance.lock")) << "the lock file is never deleted";
}

TEST(CacheLock, NotWaitingFailsAtOnceWithBusyAndClosesItsDescriptor) {
    tolvek::testing::TempDir temp;
    auto holder = CacheLock::acquire(temp.path(), false);
    // Counted while the holder is open, so its descriptor is part of the baseline.
    const std::size_t before = openDescriptors();
    try {
        CacheLock::acquire(temp.path(), false);
        FAIL() << "a second holder got the lock";
    } catch (const CacheError& error) {
        EXPECT_EQ(error, CacheError::busy());
        EXPECT_STREQ(error.what(), "Models are in use. Try again after processing finishes.");
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(CacheLock, UnopenableLockFileIsASystemError) {
    tolvek::testing::TempDir temp;
    // Opening a folder for writing fails with EISDIR, whose text ends the message expected below.
    fs::create_directory(fs::path(temp.path()) / ".maintenance.lock"); // a folder in its place
    try {
        CacheLock::acquire(temp.path(), false);
        FAIL();
    } catch (const CacheError& error) {
        EXPECT_EQ(error.errorCase(), CacheError::Case::system);
        EXPECT_STREQ(error.what(), "Could not open model cache lock: Is a directory");
    }
}

// What `process` and `embed` do: wait, reporting on every poll, and go on as soon as the
// holder lets go. The sleeper stands in for the 0.1 s pause and releases the holder
// after ten polls.
TEST(CacheLock, WaitingReportsEveryPollAndProceedsWhenTheHolderReleases) {
    tolvek::testing::TempDir temp;
    CapturedEvents captured;
    ProcessProgress progress(captured.emitter());
    auto holder = CacheLock::acquire(temp.path(), false);
    std::vector<double> sleeps;
    // The holder goes during the tenth sleep, so the next attempt succeeds and no eleventh sleep
    // or event follows.
    auto lock = CacheLock::acquire(temp.path(), true, &progress, [&](double seconds) {
        sleeps.push_back(seconds);
        if (sleeps.size() == 10) holder.reset();
    });
    ASSERT_TRUE(lock);
    EXPECT_EQ(sleeps, std::vector<double>(10, 0.1));
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 10u) << "one event per poll, never suppressed as a repeat";
    for (const auto& line : lines) {
        EXPECT_EQ(line, R"({"event":"progress","message":"waiting for models","phase":"checking","stage":"models"})");
    }
    EXPECT_FALSE(lockIsFree(temp.path()));
}

TEST(CacheLock, WaitingWithoutProgressIsSilent) {
    tolvek::testing::TempDir temp;
    auto holder = CacheLock::acquire(temp.path(), false);
    int polls = 0;
    auto lock = CacheLock::acquire(temp.path(), true, nullptr, [&](double) {
        if (++polls == 3) holder.reset();
    });
    EXPECT_TRUE(lock);
    EXPECT_EQ(polls, 3);
}

TEST(CacheLock, CancellationEndsTheWaitWithoutHoldingTheLock) {
    tolvek::testing::TempDir temp;
    auto holder = CacheLock::acquire(temp.path(), false);
    tolvek::dispatch::CancellationToken token;
    kelvane::TaskCancellation::Scope scope(token);
    const std::size_t before = openDescriptors();
    int polls = 0;
    // The token is cancelled inside the second sleep; a count that stays at 2 shows the wait ended
    // without another pause.
    EXPECT_THROW(CacheLock::acquire(temp.path(), true, nullptr,
                                    [&](double) {
                                        if (++polls == 2) token.cancel();
                                    }),
                 kelvane::CancellationError);
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(openDescriptors(), before);
    // With the holder gone, a lock still taken could only come from the cancelled waiter.
    holder.reset();
    EXPECT_TRUE(lockIsFree(temp.path()));
}

// The real pause: the lock taken by a holder that goes away is picked up at the next poll.
TEST(CacheLock, DefaultPauseTakesTheLockOnTheNextPollAfterRelease) {
    tolvek::testing::TempDir temp;
    CapturedEvents captured;
    ProcessProgress progress(captured.emitter());
    auto holder = CacheLock::acquire(temp.path(), false);
    // The worker lets go only after the first event, so the waiter is sure to have met a held
    // lock.
    tolvek::dispatch::WorkerPool::shared().async([&holder, &captured] {
        // Let the waiter poll at least once before letting go.
        while (captured.lines().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        holder.reset();
    });
    auto lock = CacheLock::acquire(temp.path(), true, &progress);
    EXPECT_TRUE(lock);
    EXPECT_GE(captured.lines().size(), 1u);
}
