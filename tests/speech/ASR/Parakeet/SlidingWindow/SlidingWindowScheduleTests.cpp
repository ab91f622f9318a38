/*
 * Checks which stretches of a stream are decoded together, first as arithmetic and then in a
 * running recognizer. A helper feeds a schedule growing sample counts as a live stream would,
 * moves the centre on by each window's advance, and flushes at the end. The resulting windows are
 * compared with tables worked out by hand. The last test streams audio whose values encode their
 * positions and reads the windows back from the preprocessor's input, tying the plan to what is
 * really decoded.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowSchedule.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/SlidingWindowTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvane {
namespace {

using Window = SlidingWindowSchedule::Window;
using namespace slidingtest;

// Every window the schedule plans for `total` samples arriving in `step`-sample buffers,
// then the flush.
std::vector<Window> plan(const SlidingWindowSchedule& schedule, std::int64_t total, std::int64_t step) {
    std::vector<Window> windows;
    std::int64_t centre = 0;
    // Each arrival is drained of every window it makes possible before more samples come. The step
    // must be above zero or a non-empty stream would never reach its total; a total of 0 passes
    // once and plans nothing.
    for (std::int64_t received = std::min(step, total);; received = std::min(received + step, total)) {
        while (const auto window = schedule.streamingWindow(centre, received)) {
            windows.push_back(*window);
            centre += window->advance;
        }
        if (received == total) break;
    }
    while (const auto window = schedule.flushWindow(centre, total)) {
        windows.push_back(*window);
        centre += window->advance;
    }
    return windows;
}

TEST(SlidingWindowSchedule, PresetWindowsAndFlush) {
    const auto schedule = SlidingWindowSchedule::of(SlidingWindowAsrConfig::defaultConfig());
    EXPECT_EQ(schedule.chunk, 176000);
    EXPECT_EQ(schedule.left, 32000);
    EXPECT_EQ(schedule.right, 32000);
    // A streaming window needs its centre plus right context: 176000 + 32000 = 208000 samples, or
    // 13 s. At 20 s the centre then stands at 176000, so the flush window starts 32000 earlier at
    // 144000 and advances by the remaining 144000.
    const struct {
        const char* name;
        std::int64_t total;
        std::vector<Window> windows;
    } cases[] = {
        {"20 s: one streaming window at 13 s, then a 9 s flush centre",
         320000,
         {{0, 208000, false, 176000}, {144000, 320000, true, 144000}}},
        {"12 s: no streaming window; two flush windows", 192000, {{0, 176000, false, 176000}, {144000, 192000, true, 16000}}},
        {"35 s: three streaming windows and the last 2 s",
         560000,
         {{0, 208000, false, 176000},
          {144000, 384000, false, 176000},
          {320000, 560000, false, 176000},
          {496000, 560000, true, 32000}}},
        {"6 s: one flush window", 96000, {{0, 96000, true, 96000}}},
        {"13 s exactly", 208000, {{0, 208000, false, 176000}, {144000, 208000, true, 32000}}},
        {"nothing", 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plan(schedule, c.total, 16000), c.windows) << c.name;
        // Buffer sizes change nothing.
        if (c.total > 0) {
            EXPECT_EQ(plan(schedule, c.total, 1000 + c.total / 3), c.windows) << c.name;
        }
    }
    // Every streaming window after the first holds 240000 samples.
    for (const auto& window : plan(schedule, 3600 * 16000, 16000)) {
        // The first window has no left context and is shorter. The others hold 32000 + 176000 +
        // 32000 samples. An hour leaves 48000 samples after the last streaming window, so a single
        // flush window ends it, and isLastChunk excludes that one.
        if (!window.isLastChunk && window.start > 0) {
            ASSERT_EQ(window.end - window.start, 240000);
        }
    }
}

// A frame is 1280 samples: 144000 / 1280 is 112.5 and adds 112, 1279 still adds 0, and 1280 adds
// 1.
TEST(SlidingWindowSchedule, FrameOffsetsTruncate) {
    const struct {
        std::int64_t start;
        std::vector<int> frames, expected;
    } cases[] = {
        {144000, {0, 5, 40}, {112, 117, 152}},
        {1279, {3, 4}, {3, 4}},
        {1280, {3, 4}, {4, 5}},
        {320000, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(c.frames, c.start), c.expected) << c.start;
}

// Audio whose samples spell their own stream index, so the preprocessor's input tells
// which samples a window holds.
std::vector<float> indexedAudio(std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    // Counting from 1 keeps real samples distinct from zero padding. Scaling by a power of two is
    // exact, and a float holds each whole number up to 2^24, so the index can be recovered without
    // rounding.
    for (std::int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = std::ldexp(static_cast<float>(i + 1), -24);
    return samples;
}

// The samples of the stream a window held, and the length the preprocessor was told, which may
// include padding.
struct SeenWindow {
    std::int64_t start = 0;
    std::int64_t end = 0;
    int length = 0;
    friend bool operator==(const SeenWindow&, const SeenWindow&) = default;
};

std::vector<SeenWindow> windowsDecoded(std::int64_t total) {
    auto seen = std::make_shared<std::vector<SeenWindow>>();
    const auto recognizer = SlidingWindowAsrManager::create();
    recognizer->loadModels(tapped(oracleModels(), [seen](const WindowInput& input) {
        // The first zero marks where padding begins; without padding the search ends at the
        // signal's end.
        const auto real = std::find(input.signal.begin(), input.signal.end(), 0.0f) - input.signal.begin();
        const auto start = static_cast<std::int64_t>(std::ldexp(input.signal[0], 24)) - 1;
        seen->push_back({start, start + real, input.length});
    }));
    recognizer->startStreaming();
    streamAll(*recognizer, indexedAudio(total));
    recognizer->finish();
    return *seen;
}

TEST(SlidingWindowSchedule, TheRecognizerDecodesThePlannedSamples) {
    // The first window is frame-aligned (162.5 frames padded to 163) since no token was
    // decoded before it; later windows, after tokens, keep their length.
    EXPECT_EQ(windowsDecoded(320000), (std::vector<SeenWindow>{{0, 208000, 208640}, {144000, 320000, 176000}}));
    // 176000 samples are 137.5 frames, padded to 138 * 1280 = 176640.
    EXPECT_EQ(windowsDecoded(192000), (std::vector<SeenWindow>{{0, 176000, 176640}, {144000, 192000, 48000}}));
    EXPECT_EQ(
        windowsDecoded(560000),
        (std::vector<SeenWindow>{{0, 208000, 208640}, {144000, 384000, 240000}, {320000, 560000, 240000}, {496000, 560000, 64000}}));
}

} // namespace
} // namespace kelvane
