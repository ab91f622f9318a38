/*
 * Takes ranked mutexes in and out of order and expects a wrong order to abort the process.
 * Aborting depends on assertions, so builds with NDEBUG skip that half.
 */
#include "engine/Capture/LockOrder.h"

#include <gtest/gtest.h>

namespace tolvek::engine {
namespace {

TEST(LockOrder, NestingInTheRecordingOrderIsAllowedAndAnyOtherOrderAssertsInDebugBuilds) {
    OrderedMutex route(LockRank::outputRoute), writers(LockRank::writers), track(LockRank::trackWriter);
    {
        std::lock_guard a(route);
        std::lock_guard b(writers);
        std::lock_guard c(track);
    }
    {
        std::lock_guard b(writers); // taking a later lock alone, or skipping one, is fine
        std::lock_guard c(track);
    }
#ifdef NDEBUG
    GTEST_SKIP() << "the order is checked in debug builds only";
#else
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The block runs in a child process, so the abort and the locks still held at that point leave
    // this process and its mutexes untouched.
    EXPECT_DEATH(
        {
            std::lock_guard c(track);
            std::lock_guard b(writers);
        },
        "out of order");
    OrderedMutex mic(LockRank::micInput);
    EXPECT_DEATH(
        {
            std::lock_guard a(route);
            std::lock_guard m(mic);
        },
        "out of order")
        << "the microphone input's lock and the route lock never nest";
#endif
}

} // namespace
} // namespace tolvek::engine
