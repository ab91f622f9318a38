/*
 * Runs one writer against two readers on a shared DiarizerTimeline and checks that the readers see
 * whole states only. Predictions come from a pure function of frame and slot, so a reader can
 * compute what any cursor position should hold without talking to the writer. A latch lines up the
 * three threads, and an atomic flag ends the readers once the last chunk is in. After the joins
 * the final state is checked once more.
 */
#include "speech/Diarizer/DiarizerTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <thread>
#include <vector>

using namespace kelvane;

namespace {

constexpr int64_t kSlots = 4;
constexpr int64_t kFinalizedPerChunk = 6;
// One more than the finalized count, so a chunk's tentative frames reach past the next chunk's
// finalized ones. Chunk 0 finalizes 0..5 and previews 6..12; chunk 1 finalizes 6..11 and previews
// 12..18.
constexpr int64_t kTentativePerChunk = 7;
constexpr int64_t kChunks = 1000;
// Far below the 6000 frames finalized in total, so trimming runs during most of the test.
constexpr int64_t kStored = 50;

// Each slot takes turns of its own length, so segments keep coming in every slot.
float valueAt(int64_t frame, int64_t slot) { return (frame / (9 + 4 * slot)) % 2 == 0 ? 0.9f : 0.1f; }

// Values are laid out frame by frame with the four slots side by side. A count of 0 gives an empty
// vector, which is what a snapshot before the first chunk is compared with.
std::vector<float> frames(int64_t first, int64_t count) {
    std::vector<float> values;
    for (int64_t f = first; f < first + count; ++f) {
        for (int64_t s = 0; s < kSlots; ++s) values.push_back(valueAt(f, s));
    }
    return values;
}

// What a reader may see at any moment: a consistent state, never one half-way through a step.
void checkSnapshot(const DiarizerTimeline::Snapshot& snapshot) {
    // All expectations derive from this one cursor, so parts taken from different moments would
    // disagree. At cursor 30 the frames 0..29 are expected, at 600 the frames 550..599.
    const int64_t cursor = snapshot.numFinalizedFrames;
    const int64_t kept = std::min(cursor, kStored);
    ASSERT_EQ(snapshot.finalizedPredictions, frames(cursor - kept, kept));
    // Before the first chunk there are no tentative frames to compare.
    if (cursor > 0) {
        ASSERT_EQ(snapshot.tentativePredictions, frames(cursor, kTentativePerChunk));
    }
    ASSERT_EQ(snapshot.scratches.size(), static_cast<size_t>(kSlots));
    for (const auto& [slot, speaker] : snapshot.speakers) {
        ASSERT_EQ(speaker.index, slot);
        for (size_t i = 1; i < speaker.finalizedSegments.size(); ++i) {
            // Strictly less: segments of one speaker that touch or overlap count as a failure.
            ASSERT_LT(speaker.finalizedSegments[i - 1].endFrame, speaker.finalizedSegments[i].startFrame);
        }
        for (const auto& segment : speaker.finalizedSegments) ASSERT_LE(segment.endFrame, cursor);
    }
}

} // namespace

TEST(DiarizerTimelineThreads, ReadersSeeConsistentStatesWhileChunksArrive) {
    auto config = DiarizerTimelineConfig::sortformerDefault();
    config.maxStoredFrames = kStored;
    DiarizerTimeline timeline(config);
    std::atomic<bool> done{false};
    // Two readers plus the writer. A different count would leave threads waiting or release them
    // early.
    std::latch started(3);

    auto reader = [&] {
        started.arrive_and_wait();
        int64_t lastCursor = 0;
        int64_t reads = 0;
        // At least a few reads even when the writer finishes first.
        while (!done.load() || reads < 20) {
            ++reads;
            const auto snapshot = timeline.takeSnapshot();
            checkSnapshot(snapshot);
            ASSERT_GE(snapshot.numFinalizedFrames, lastCursor);
            lastCursor = snapshot.numFinalizedFrames;

            // These calls are separate, so the writer may move on between them; that is why NaN is
            // accepted below while a wrong value is not. Before the first chunk, frame is -1.
            const int64_t frame = timeline.numFinalizedFrames() - 1;
            for (int64_t s = 0; s < kSlots; ++s) {
                // Trimmed away since, or the stored value of that frame.
                const float p = timeline.probability(s, frame);
                if (!std::isnan(p)) {
                    ASSERT_EQ(p, valueAt(frame, s));
                }
                const float t = timeline.tentativeProbability(s, frame + 1);
                if (!std::isnan(t)) {
                    ASSERT_EQ(t, valueAt(frame + 1, s));
                }
            }
            for (const auto& [slot, speaker] : timeline.speakers()) {
                const auto segments = speaker->finalizedSegments();
                ASSERT_TRUE(std::is_sorted(segments.begin(), segments.end()));
                ASSERT_EQ(speaker->description(), "Speaker " + std::to_string(slot));
                ASSERT_GE(speaker->numSpeechFrames(), 0);
            }
            // The bound is the final total, 6000 + 7 = 6007, since the writer may be at any chunk.
            ASSERT_LE(timeline.numFrames(), kChunks * kFinalizedPerChunk + kTentativePerChunk);
        }
    };

    std::thread first(reader);
    std::thread second(reader);
    started.arrive_and_wait();
    for (int64_t chunk = 0; chunk < kChunks; ++chunk) {
        const int64_t start = chunk * kFinalizedPerChunk;
        timeline.addChunk(DiarizerChunkResult(start, frames(start, kFinalizedPerChunk), kFinalizedPerChunk,
                                              frames(start + kFinalizedPerChunk, kTentativePerChunk), kTentativePerChunk));
    }
    // Must come before the joins, because the readers loop until they see it.
    done.store(true);
    first.join();
    second.join();

    EXPECT_EQ(timeline.numFinalizedFrames(), kChunks * kFinalizedPerChunk);
    EXPECT_EQ(timeline.speakers().size(), static_cast<size_t>(kSlots));
    checkSnapshot(timeline.takeSnapshot());
}
