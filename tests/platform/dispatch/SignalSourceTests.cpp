#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/SignalSource.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

using namespace tolvek::dispatch;

namespace {

// Runs `body` in a forked child whose only thread blocks SIGINT and SIGTERM first, as the
// engine's main does before any thread starts: in this test program other threads (the
// sanitizer's, other tests') may not block them, and a signal sent to the process could
// reach their default action. Returns the child's exit status, or 128 + its signal.
int inChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        blockTerminationSignals();
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(SignalSource, DeliversABlockedSignalSentToTheProcess) {
    int status = inChild([] {
        SerialQueue queue("dev.tolvek.test.signals");
        Semaphore delivered;
        std::atomic<int> terms{0}, ints{0};
        SignalSource term(SIGTERM, queue, [&] {
            ++terms;
            delivered.signal();
        });
        SignalSource interrupt(SIGINT, queue, [&] { ++ints; });
        if (kill(getpid(), SIGTERM) != 0) return 10;
        if (!delivered.wait(10.0)) return 11;
        queue.sync([] {});
        return terms.load() == 1 && ints.load() == 0 ? 0 : 12;
    });
    EXPECT_EQ(status, 0);
}

TEST(SignalSource, EverySourceOfASignalGetsTheDeliveryAndCancelStopsIt) {
    int status = inChild([] {
        SerialQueue queue("dev.tolvek.test.signals");
        Semaphore delivered;
        std::atomic<int> first{0}, second{0};
        SignalSource a(SIGINT, queue, [&] {
            ++first;
            delivered.signal();
        });
        SignalSource b(SIGINT, queue, [&] {
            ++second;
            delivered.signal();
        });
        kill(getpid(), SIGINT);
        if (!delivered.wait(10.0) || !delivered.wait(10.0)) return 10;
        a.cancel();
        kill(getpid(), SIGINT);
        if (!delivered.wait(10.0)) return 11;
        queue.sync([] {});
        return first.load() == 1 && second.load() == 2 ? 0 : 12;
    });
    EXPECT_EQ(status, 0);
}
