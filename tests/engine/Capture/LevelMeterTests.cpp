/*
 * Feeds samples to a LevelMeter and checks the level, sample count and nonzero flag of the
 * snapshots it returns. Samples add up over several add calls until a snapshot or a reset empties
 * the meter.
 */
#include "engine/Capture/LevelMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tolvek::engine {
namespace {

TEST(LevelMeter, SnapshotGivesTheLevelInDecibelsFullScale) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double dbfs;
        bool nonzero;
    };
    // The level is that of the root mean square, with -160 as the floor. One full-scale sample in
    // four gives sqrt(1/4) = 0.5, hence -6.0206, the same as a constant 0.5. The 1e-30 sample is
    // far below the floor yet still sets the nonzero flag.
    const std::vector<Case> cases = {
        {"nothing", {}, -160, false},
        {"zeros", std::vector<float>(480, 0.0f), -160, false},
        {"full-scale square", {1, -1, 1, -1}, 0, true},
        {"constant 0.5", std::vector<float>(480, 0.5f), -6.0206, true},
        {"one tiny sample", {1e-30f, 0, 0, 0}, -160, true},
        // Not-a-number and infinite samples count as full scale instead of hiding the level.
        {"not a number", {NAN, 0, 0, 0}, -6.0206, true},
        {"infinities", {INFINITY, -INFINITY}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LevelMeter meter;
        meter.add(c.samples.data(), std::int64_t(c.samples.size()));
        LevelSnapshot snapshot = meter.takeSnapshot();
        EXPECT_NEAR(snapshot.dbfs, c.dbfs, 1e-3);
        EXPECT_EQ(snapshot.sampleCount, std::int64_t(c.samples.size()));
        EXPECT_EQ(snapshot.containsNonzero, c.nonzero);
    }
}

TEST(LevelMeter, SnapshotsAndResetsEmptyTheMeter) {
    LevelMeter meter;
    std::vector<float> loud(100, 0.5f), quiet(300, 0.0f);
    meter.add(loud.data(), 100);
    meter.add(quiet.data(), 300);
    // A negative count adds nothing, so the total stays at 400. The mean square is 0.25 * 100 /
    // 400 = 0.0625, a level of about -12.04.
    meter.add(loud.data(), -4);
    LevelSnapshot first = meter.takeSnapshot();
    EXPECT_NEAR(first.dbfs, 20 * std::log10(std::sqrt(0.25 * 100 / 400)), 1e-9);
    EXPECT_EQ(first.sampleCount, 400);

    LevelSnapshot second = meter.takeSnapshot();
    EXPECT_EQ(second.dbfs, -160);
    EXPECT_EQ(second.sampleCount, 0);
    EXPECT_FALSE(second.containsNonzero);

    meter.add(loud.data(), 100);
    meter.reset();
    EXPECT_EQ(meter.takeSnapshot().sampleCount, 0);
}

} // namespace
} // namespace tolvek::engine
