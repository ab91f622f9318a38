#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

using namespace tolvek::dispatch;

TEST(WorkerPool, NestedParallelForInsidePoolWorkCompletes) {
    WorkerPool pool(2);
    constexpr std::size_t outer = 6, inner = 50;
    std::vector<std::atomic<int>> hits(outer * inner);
    // Every pool thread is busy with an outer item that waits on an inner loop: only the
    // callers' own participation lets it finish.
    pool.parallelFor(outer, outer, [&](std::size_t i) { pool.parallelFor(inner, 4, [&](std::size_t j) { ++hits[i * inner + j]; }); });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);

    auto future = pool.submit([&] {
        std::atomic<int> sum{0};
        pool.parallelFor(100, 8, [&](std::size_t k) { sum += static_cast<int>(k); });
        return sum.load();
    });
    EXPECT_EQ(future.get(), 4950);
}

TEST(WorkerPool, ParallelForRethrowsTheFirstFailureAfterStartedItemsFinish) {
    WorkerPool pool(3);
    std::atomic<int> running{0}, maxRunning{0};
    EXPECT_THROW(pool.parallelFor(200, 3,
                                  [&](std::size_t i) {
                                      int now = ++running;
                                      int seen = maxRunning.load();
                                      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
                                      }
                                      if (i == 7) {
                                          --running;
                                          throw std::runtime_error("item 7 failed");
                                      }
                                      --running;
                                  }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0) << "an item still ran after parallelFor returned";
    EXPECT_LE(maxRunning.load(), 3);

    auto failing = pool.submit([]() -> int { throw std::logic_error("no result"); });
    EXPECT_THROW(failing.get(), std::logic_error);
}

TEST(Semaphore, WaitTimesOutWithoutASignalAndTakesOneWithIt) {
    Semaphore semaphore;
    EXPECT_FALSE(semaphore.wait(0.02));
    semaphore.signal();
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait(0.0));
    EXPECT_TRUE(semaphore.wait(0.0));
    EXPECT_FALSE(semaphore.wait(0.0));

    WorkerPool pool(1);
    pool.async([&] { semaphore.signal(); });
    semaphore.wait(); // returns only once the other thread has signalled
}
