#include "platform/dispatch/ManualQueue.h"
#include "platform/dispatch/Timer.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tolvek::dispatch;

TEST(Timer, RepeatingTimerFiresAtItsRateOnVirtualTime) {
    ManualQueue queue;
    Timer timer(queue);
    std::vector<double> firings;
    double start = queue.now();
    timer.scheduleRepeating(0.25, 0.25, [&] { firings.push_back(queue.now() - start); });
    queue.advance(1.0);
    ASSERT_EQ(firings.size(), 4u);
    EXPECT_DOUBLE_EQ(firings[0], 0.25);
    EXPECT_DOUBLE_EQ(firings[3], 1.0);
}

TEST(Timer, CancelTakesTheHandlerAwayEvenWhenAFiringIsQueued) {
    ManualQueue queue;
    Timer timer(queue);
    int fired = 0;
    timer.scheduleOnce(1.0, [&] { ++fired; });
    timer.cancel();
    queue.advance(2.0);
    EXPECT_EQ(fired, 0);
    EXPECT_FALSE(timer.isArmed());
}

TEST(Timer, RearmingReplacesTheEarlierSchedule) {
    ManualQueue queue;
    Timer timer(queue);
    std::vector<int> which;
    timer.scheduleOnce(1.0, [&] { which.push_back(1); });
    timer.scheduleOnce(3.0, [&] { which.push_back(2); });
    queue.advance(5.0);
    EXPECT_EQ(which, std::vector<int>{2});
}

TEST(Timer, DestroyedTimerNeverFires) {
    ManualQueue queue;
    int fired = 0;
    {
        Timer timer(queue);
        timer.scheduleOnce(1.0, [&] { ++fired; });
    }
    queue.advance(2.0);
    EXPECT_EQ(fired, 0);
}
