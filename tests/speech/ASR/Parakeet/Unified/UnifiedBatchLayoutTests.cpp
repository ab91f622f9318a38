#include "speech/ASR/Parakeet/Unified/UnifiedBatchLayout.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(UnifiedBatchLayout, WindowOverlapAndStrideOfThePresets) {
    const UnifiedBatchLayout layout{UnifiedConfig::offline15s()};
    EXPECT_EQ(layout.windowLength(), 239360);
    EXPECT_EQ(layout.overlapSamples(), 32000);
    EXPECT_EQ(layout.stride(), 207360);
}

TEST(UnifiedBatchLayout, WindowStarts) {
    const UnifiedBatchLayout layout{UnifiedConfig::offline15s()};
    struct Case {
        std::int64_t total;
        std::vector<std::int64_t> starts;
    };
    const std::vector<Case> cases{
        {0, {}},
        {-5, {}},
        {1, {0}},
        {160000, {0}},
        {207360, {0}},
        {207361, {0}}, // 207360 + 32000 is not below the total: nothing past the overlap
        {239360, {0}},
        {239361, {0, 207360}}, // one sample past the first window
        {240000, {0, 207360}},
        {446720, {0, 207360}}, // 414720 + 32000 = 446720 is not below the total
        {446721, {0, 207360, 414720}},
        {207360 * 4 + 32001, {0, 207360, 414720, 622080, 829440}},
    };
    for (const auto& c : cases) EXPECT_EQ(layout.chunkStarts(c.total), c.starts) << c.total;
}

TEST(UnifiedBatchLayout, ShortWindowsOverlapByAtMostHalf) {
    // 8 kHz with 1000-sample frames: window 120000, overlap min(60000, 16000) = 16 frames.
    const UnifiedBatchLayout layout{UnifiedConfig{70, 13, 13, 8000, 1000, 128, 2, 640, 1024, 10}};
    EXPECT_EQ(layout.windowLength(), 120000);
    EXPECT_EQ(layout.overlapSamples(), 16000);
    // Frames longer than 15 s leave no whole frame in a window: one window, no endless stepping.
    const UnifiedBatchLayout tiny{UnifiedConfig{70, 13, 13, 1000, 20000, 128, 2, 640, 1024, 10}};
    EXPECT_EQ(tiny.windowLength(), 0);
    EXPECT_EQ(tiny.chunkStarts(5000), (std::vector<std::int64_t>{0}));
}

} // namespace
} // namespace kelvane
