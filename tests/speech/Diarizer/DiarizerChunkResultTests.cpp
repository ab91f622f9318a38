/*
 * Checks how a chunk's flat probability arrays are read by slot and frame, and that a read outside
 * them yields 0 instead of touching memory beyond the values.
 */
#include "speech/Diarizer/DiarizerChunkResult.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kelvane;

TEST(DiarizerChunkResult, ReadsInsideEachBlockAndAnswersZeroOutsideIt) {
    // Two slots; finalized frames 10 and 11, tentative frames 12, 13 and 14.
    const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}, 3);
    EXPECT_EQ(chunk.tentativeStartFrame(), 12);
    const int64_t big = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t speaker, frame;
        float finalized, tentative;
    };
    // Values lie frame by frame, at frame × slots + slot, with frames counted from the start of
    // each block: slot 1, frame 1 is index 3, so 0.4 and 0.8. Slot 2 of frame 0 would land on
    // index 2, a real value of frame 1, so the slot needs its own range check. The huge frame
    // would overflow the multiplication.
    const Case cases[] = {
        {0, 0, 0.1f, 0.5f},   {1, 0, 0.2f, 0.6f}, {1, 1, 0.4f, 0.8f}, {0, 2, 0.0f, 0.9f}, {2, 0, 0.0f, 0.0f}, // slot outside
        {-1, 1, 0.0f, 0.0f},                                                                                  // negative slot
        {0, -1, 0.0f, 0.0f},                                                                                  // negative frame
        {1, 3, 0.0f, 0.0f},                                                                                   // past both blocks
        {1, big, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk.probability(c.speaker, c.frame, 2), c.finalized) << c.speaker << "," << c.frame;
        EXPECT_EQ(chunk.tentativeProbability(c.speaker, c.frame, 2), c.tentative) << c.speaker << "," << c.frame;
    }
    // A slot count of zero or less leaves no valid slot.
    EXPECT_EQ(chunk.probability(0, 0, 0), 0.0f);
    EXPECT_EQ(chunk.probability(0, 0, -2), 0.0f);

    // Counts that promise more than the values hold read nothing past them.
    const DiarizerChunkResult short_(0, {0.5f, 0.5f}, 4, {}, 9);
    EXPECT_EQ(short_.probability(1, 0, 2), 0.5f);
    EXPECT_EQ(short_.probability(0, 3, 2), 0.0f);
    EXPECT_EQ(short_.tentativeProbability(0, 8, 2), 0.0f);
    // Here 1 × big + 1 would overflow, this time through the slot count.
    EXPECT_EQ(short_.probability(1, 1, big), 0.0f);
}
