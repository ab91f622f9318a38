#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvane {

// Which speaker column of a new window continues which column of the predictions gathered
// so far, decided from the frames both share. Blocks are frame-major, `numSpeakers` values
// per frame.
struct SortformerSpeakerStitcher {
    SortformerSpeakerStitcher() = delete;

    // Entry j is the global column that window column j goes to: the assignment with the
    // largest summed product of probabilities over the shared frames, searched exhaustively
    // in a fixed order (the earliest visited wins ties, so the identity wins when it ties).
    // The identity when there is nothing to compare.
    static std::vector<int64_t> alignment(std::span<const float> global, std::span<const float> window, int64_t frames,
                                          int64_t numSpeakers);

private:
    static void permute(std::vector<int64_t>& p, int64_t depth, const std::vector<float>& scores, int64_t numSpeakers,
                        float& bestScore, std::vector<int64_t>& best);
};

} // namespace kelvane
