/*
 * Checks how window speakers are matched to global speakers from the frames both cover. Small
 * score tables and hand-written activity go through the same alignment call, which returns, for
 * each window speaker, the global speaker it belongs to. The cases cover missing evidence, the
 * direction of the mapping and ties.
 */
#include "speech/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane {
namespace {

using Mapping = std::vector<int64_t>;

// With one frame per global speaker (global one-hot), the score matrix is the window block.
Mapping alignScores(const std::vector<std::vector<float>>& scores) {
    // The table must be square, because its size serves as both the frame count and the speaker
    // count.
    const auto S = static_cast<int64_t>(scores.size());
    std::vector<float> global, window;
    for (int64_t t = 0; t < S; ++t)
        for (int64_t s = 0; s < S; ++s) {
            global.push_back(s == t ? 1.0f : 0.0f);
            window.push_back(scores[static_cast<size_t>(t)][static_cast<size_t>(s)]);
        }
    return SortformerSpeakerStitcher::alignment(global, window, S, S);
}

TEST(SortformerSpeakerStitcher, IdentityWithoutEvidence) {
    // Eight values fit two frames of four speakers. No frames, a buffer of seven values or a
    // silent global block all give the identity, while zero speakers give an empty mapping.
    const std::vector<float> some(8, 0.5f);
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(some, some, 0, 4), (Mapping{0, 1, 2, 3}));
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(some, some, 2, 0), Mapping{});
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(std::vector<float>(7, 1.0f), some, 2, 4), (Mapping{0, 1, 2, 3}));
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(std::vector<float>(8, 0.0f), std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1}, 2, 4),
              (Mapping{0, 1, 2, 3}));
}

TEST(SortformerSpeakerStitcher, PermutationTables) {
    struct Case {
        const char* what;
        std::vector<std::vector<float>> scores; // C[global][window]
        Mapping mapping;
    };
    // In the first row global 0, 1 and 2 take windows 1, 2 and 0, so window 0 belongs to global 2,
    // giving {2, 0, 1}. In the second both assignments total 11, and the other one would return
    // {1, 2, 0}.
    const Case cases[] = {
        {"best assignment [1, 2, 0] is inverted", {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}, {2, 0, 1}},
        // [2, 1, 0] and [2, 0, 1] tie: the recursion visits [2, 1, 0] first (not the
        // lexicographic order).
        {"fixed visit order decides ties", {{0, 0, 10}, {0, 1, 0}, {0, 1, 0}}, {2, 1, 0}},
        {"identity wins a tie", {{1, 1, 0}, {1, 1, 0}, {0, 0, 1}}, {0, 1, 2}},
        {"four speakers, 3 and 0 swapped", {{0, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 0}}, {3, 1, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(alignScores(c.scores), c.mapping);
    }
}

// Global speaker 0 speaks where window speaker 2 does, and global 2 where window 0 does.
TEST(SortformerSpeakerStitcher, SwappedSpeakersOverSharedFrames) {
    // Speakers 1 and 3 are silent on both sides, so pairing them either way scores the same, and
    // they must keep their own indices.
    std::vector<float> global, window;
    for (int t = 0; t < 10; ++t) {
        const bool first = t < 5;
        global.insert(global.end(), {first ? 0.9f : 0.0f, 0.0f, first ? 0.0f : 0.8f, 0.0f});
        window.insert(window.end(), {first ? 0.0f : 0.7f, 0.0f, first ? 0.95f : 0.0f, 0.0f});
    }
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 10, 4), (Mapping{2, 1, 0, 3}));
}

} // namespace
} // namespace kelvane
