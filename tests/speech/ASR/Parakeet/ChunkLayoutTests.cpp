// Where long audio is cut into chunks, without any model.
#include "speech/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "speech/Shared/ArrayAudioSampleSource.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using Plan = ChunkProcessor::ChunkPlan;

// Every test here uses an overlap of 2.0 seconds and frames of 1280 samples; only the samples and
// the number of warm-up frames vary.
ChunkProcessor processorOver(std::vector<float> samples, int warmupFrames = 0) {
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), 2.0, 1280, warmupFrames);
}

TEST(ChunkLayout, MelContextDecidesChunkAndStride) {
    const auto processor = processorOver(std::vector<float>(10, 0.0f), 3);
    const auto on = processor.chunkLayout(true, AsrModelVersion::v3);
    // In frames, the chunk is 186 and the stride 161. One frame of the 187 available without
    // context is given up to hold it, and both layouts overlap by 25 frames, or 32000 samples.
    EXPECT_EQ(on.chunkSamples, 238080);
    EXPECT_EQ(on.strideSamples, 206080);
    EXPECT_EQ(on.melContextSamples, 1280);
    EXPECT_EQ(on.warmupPrefixSamples, 0);
    const auto off = processor.chunkLayout(false, AsrModelVersion::v3);
    EXPECT_EQ(off.chunkSamples, 239360);
    EXPECT_EQ(off.strideSamples, 207360);
    // Warm-up applies only to v3 without mel context; the other two layouts report 0 although
    // three frames were requested.
    EXPECT_EQ(off.warmupPrefixSamples, 3 * 1280);
    EXPECT_EQ(processor.chunkLayout(false, AsrModelVersion::v2).warmupPrefixSamples, 0);
    // A chunk of 2000 samples is shorter than two frames. The stride is still one whole frame and
    // not zero, so the chunk starts keep advancing.
    EXPECT_EQ(processor.strideSamples(2000), 1280) << "half of a short chunk, floored to whole frames";
}

TEST(ChunkLayout, SpeechEndsAfterTheLastAudibleBlockFromTheEnd) {
    std::vector<float> samples(20000, 0.0f);
    // The sound ends at 9000. Counting back, the first block to touch it is [8480, 9760), so
    // speech ends at 9760, which is 20000 - 8 × 1280.
    std::fill(samples.begin() + 3000, samples.begin() + 9000, 0.01f);
    // Blocks are counted back from the end: [18720, 20000), [17440, 18720), ...
    EXPECT_EQ(processorOver(samples).speechEndSamples(), 20000 - 8 * 1280);
    // Silence throughout gives the full length, not zero, so a silent recording is not cut away.
    EXPECT_EQ(processorOver(std::vector<float>(5000, 0.0f)).speechEndSamples(), 5000);
    EXPECT_EQ(processorOver({}).speechEndSamples(), 0);
}

TEST(ChunkPlan, AWindowOfAudioIsOneLastChunkWithoutProgress) {
    // Exactly one chunk long, the largest input that needs no second chunk.
    const auto plan = processorOver(std::vector<float>(238080, 0.1f)).planChunks(true, AsrModelVersion::v3);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].readStart, 0);
    EXPECT_EQ(plan[0].end, 238080);
    EXPECT_TRUE(plan[0].isLastChunk);
    EXPECT_FALSE(plan[0].progress.has_value());
}

TEST(ChunkPlan, TheLastChunkReachesBackToFillTheWindow) {
    const auto plan = processorOver(std::vector<float>(240001, 0.1f)).planChunks(true, AsrModelVersion::v3);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].end, 238080);
    EXPECT_DOUBLE_EQ(*plan[0].progress, 238080.0 / 240001.0);
    EXPECT_FALSE(plan[0].isLastChunk);
    EXPECT_EQ(plan[1].nominalStart, 206080);
    // 206080 - 159 × 1280 = 2560. The window then spans 237441 samples, and one more frame would
    // exceed 238080.
    EXPECT_EQ(plan[1].readStart, 2560) << "widened by 159 frames";
    EXPECT_EQ(plan[1].end, 240001);
    EXPECT_EQ(plan[1].chunkStart / 1280, 2);
    EXPECT_EQ(plan[1].contextSamples, 0);
    // This is the nominal start, 206080 / 1280 = 161, counted from the beginning of the audio and
    // not from the widened read position.
    EXPECT_EQ(plan[1].emitAfterFrame, 161);
    EXPECT_TRUE(plan[1].isLastChunk);
}

TEST(ChunkPlan, RegularChunksCarryOneFrameOfContextAndStopAtTheEndOfSpeech) {
    std::vector<float> samples(700000, 0.0f);
    // Counted in blocks from the end, speech ends at 500320, between the third start at 412160 and
    // the fourth at 618240.
    std::fill(samples.begin(), samples.begin() + 500000, 0.1f);
    const auto processor = processorOver(samples);

    // v2 trims nothing: chunks run to the end of the samples.
    const auto untrimmed = processor.planChunks(true, AsrModelVersion::v2);
    ASSERT_EQ(untrimmed.size(), 4u);
    for (std::size_t k = 1; k < untrimmed.size(); ++k) {
        EXPECT_EQ(untrimmed[k].nominalStart, static_cast<std::int64_t>(k) * 206080);
        EXPECT_EQ(untrimmed[k].readStart, untrimmed[k].nominalStart - 1280);
        EXPECT_EQ(untrimmed[k].contextSamples, 1280);
        EXPECT_EQ(untrimmed[k].chunkStart, untrimmed[k].readStart);
        EXPECT_GT(*untrimmed[k - 1].progress, 0.0);
        // The last chunk carries no progress value, so it must not be dereferenced there.
        if (untrimmed[k].progress) {
            EXPECT_GT(*untrimmed[k].progress, *untrimmed[k - 1].progress);
        }
    }
    EXPECT_EQ(untrimmed.back().end, 700000);

    // v3 stops at the end of speech: the start 618240 lies past it and is not dispatched.
    const auto trimmed = processor.planChunks(true, AsrModelVersion::v3);
    ASSERT_EQ(trimmed.size(), 3u);
    // Trimming drops whole chunks but does not shorten the one that remains: it keeps its full
    // window beyond the end of speech.
    EXPECT_EQ(trimmed.back().end, 412160 + 238080);
}

TEST(ChunkStarts, SilenceAlignedStartsLandInQuietGaps) {
    // Speech everywhere except a silent gap of six frames before the second regular start.
    std::vector<float> samples(700000, 0.05f);
    // The regular second start is frame 162. Boundary 150 still has sound just before it, while
    // 151 has silence on both sides.
    std::fill(samples.begin() + 150 * 1280, samples.begin() + 156 * 1280, 0.0f);
    const auto starts = processorOver(samples).silenceAlignedChunkStarts(239360, 207360, true);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[0], (ChunkProcessor::ChunkStartDecision{0, false}));
    EXPECT_EQ(starts[1], (ChunkProcessor::ChunkStartDecision{151 * 1280, false}))
        << "the earliest of the equally quiet frame boundaries; it starts in silence, so no warm-up";

    // Shorter than one chunk, so the start at 0 is the only one.
    EXPECT_EQ(processorOver(std::vector<float>(200000, 0.05f)).silenceAlignedChunkStarts(239360, 207360, false).size(), 1u);
    const auto silent = processorOver(std::vector<float>(700000, 0.0f)).silenceAlignedChunkStarts(239360, 207360, false);
    ASSERT_GE(silent.size(), 2u);
    // The search reaches 50 frames back from the regular start at frame 162, which makes frame 112
    // the first candidate.
    EXPECT_EQ(silent[1].start, (162 - 50) * 1280) << "all-zero energies are accepted, the earliest candidate wins";
}

TEST(ChunkStarts, AChunkStartingIntoSoundDecodesAWarmupPrefixFirst) {
    // A short pause right before sound, and a quiet regular position (so the pause wins).
    std::vector<float> samples(700000, 0.05f);
    // Only one silent frame follows boundary 151 before the sound returns, against five in the
    // previous test; that is what turns the warm-up flag on.
    std::fill(samples.begin() + 150 * 1280, samples.begin() + 152 * 1280, 0.0f);
    std::fill(samples.begin() + 161 * 1280, samples.begin() + 163 * 1280, 0.0f);
    const auto processor = processorOver(samples, 4);
    const auto starts = processor.silenceAlignedChunkStarts(239360, 207360, true);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[1], (ChunkProcessor::ChunkStartDecision{151 * 1280, true}));

    const auto plan = processor.planChunks(false, AsrModelVersion::v3);
    ASSERT_GE(plan.size(), 2u);
    // Reading begins four warm-up frames before the chosen start.
    EXPECT_EQ(plan[1].readStart, (151 - 4) * 1280);
    EXPECT_EQ(plan[1].chunkStart, plan[1].readStart);
    // Output still counts from frame 151, so the prefix is decoded without being emitted, and it
    // is not reported as context samples either.
    EXPECT_EQ(plan[1].emitAfterFrame, 151);
    EXPECT_EQ(plan[1].contextSamples, 0);
}

} // namespace
} // namespace kelvane
