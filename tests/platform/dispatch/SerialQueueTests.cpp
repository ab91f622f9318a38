#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SerialQueue.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace tolvek::dispatch;

TEST(SerialQueue, RunsWorkOneAtATimeInSubmissionOrder) {
    SerialQueue queue("dev.tolvek.test.order");
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 500; ++i) {
        queue.async([&, i] {
            if (++running > 1) overlapped = true;
            order.push_back(i);
            --running;
        });
    }
    queue.sync([] {});
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncWaitsForItsTaskAndRunsInlineOnItsOwnQueue) {
    SerialQueue queue("dev.tolvek.test.sync");
    int value = 0;
    queue.async([&] { value = 1; });
    queue.sync([&] { value *= 10; });
    EXPECT_EQ(value, 10);

    bool inner = false;
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        queue.sync([&] { inner = true; }); // would deadlock if it queued behind itself
    });
    EXPECT_TRUE(inner);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, DelayedWorkRunsInDueOrder) {
    SerialQueue queue("dev.tolvek.test.delay");
    std::mutex mutex;
    std::vector<int> order;
    Semaphore done;
    auto note = [&](int i) {
        std::lock_guard lock(mutex);
        order.push_back(i);
        if (order.size() == 4) done.signal();
    };
    queue.asyncAfter(0.06, [&] { note(3); });
    queue.asyncAfter(0.02, [&] { note(1); });
    queue.asyncAfter(0.04, [&] { note(2); });
    queue.async([&] { note(0); });
    ASSERT_TRUE(done.wait(5.0));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(SerialQueue, ThreadCarriesTheLabelCutToTheSystemLimit) {
    SerialQueue queue("dev.tolvek.core.system-tap.rebuild");
    char name[32] = {};
    queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
    EXPECT_EQ(std::string(name).size(), 15u);
    EXPECT_NE(std::string("dev.tolvek.core.system-tap.rebuild").find(name), std::string::npos);
}

TEST(MainQueue, WorkRunsOnTheThreadThatDrainsIt) {
    std::thread::id ranOn;
    std::thread([&] { SerialQueue::main().async([&] { ranOn = std::this_thread::get_id(); }); }).join();
    EXPECT_EQ(drainMainQueue(5.0), 1u);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}
