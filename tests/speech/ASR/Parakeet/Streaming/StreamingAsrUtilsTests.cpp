/*
 * Checks the helpers that carry streamed audio into a recognizer: converting and appending
 * incoming buffers, cutting what remains into fixed-size chunks, resetting shared state, and a
 * sample queue consumed from the front. Inputs are mostly counting sequences, so a lost, repeated
 * or reordered sample shows up as a wrong number. The chunk tests pass a callback that records
 * what it is given, and one makes that callback throw to see which samples stay in the buffer. The
 * queue is compared round by round with a plain vector that undergoes the same operations.
 */
#include "speech/ASR/Parakeet/Streaming/SampleBuffer.h"
#include "speech/ASR/Parakeet/Streaming/StreamingAsrUtils.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

namespace kelvane {
namespace {

// Counts up by one from start. The default start of 1 keeps zero out of the samples, so a zero in
// a chunk can only be padding.
std::vector<float> ramp(int count, float start = 1.0f) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    std::iota(samples.begin(), samples.end(), start);
    return samples;
}

TEST(StreamingAsrUtils, ProcessRemainingAudioHandsOverEverySamplePaddingOnlyTheLastChunk) {
    struct Case {
        int buffered;
        int chunk;
        std::vector<std::vector<float>> chunks;
    };
    const std::vector<Case> cases{
        {0, 8, {}},
        {3, 8, {{1, 2, 3, 0, 0, 0, 0, 0}}},
        {8, 8, {{1, 2, 3, 4, 5, 6, 7, 8}}},
        {10, 4, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 0, 0}}},
    };
    for (const auto& c : cases) {
        std::vector<float> buffer = ramp(c.buffered);
        std::vector<std::vector<float>> seen;
        const bool processed =
            StreamingAsrUtils::processRemainingAudio(buffer, static_cast<std::size_t>(c.chunk), [&](std::span<const float> chunk) {
                // Copies the chunk, because the buffer is emptied by the time the results are
                // compared.
                seen.emplace_back(chunk.begin(), chunk.end());
            });
        EXPECT_EQ(processed, c.buffered > 0) << c.buffered << " samples";
        EXPECT_EQ(seen, c.chunks) << c.buffered << " samples";
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(StreamingAsrUtils, AFailingChunkKeepsItsSamplesUnpaddedForTheNextCall) {
    std::vector<float> buffer = ramp(10);
    int calls = 0;
    std::vector<std::vector<float>> seen;
    const auto process = [&](std::span<const float> chunk) {
        // Throws before recording, so seen holds completed chunks only.
        if (++calls == 2) throw std::runtime_error("model failed");
        seen.emplace_back(chunk.begin(), chunk.end());
    };
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 4, process), std::runtime_error);
    EXPECT_EQ(buffer, (std::vector<float>{5, 6, 7, 8, 9, 10})) << "the first chunk is done, the failed one is kept";
    buffer.push_back(11); // audio arriving after the failure lands after the real samples
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(buffer, 4, process));
    EXPECT_EQ(seen, (std::vector<std::vector<float>>{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 0}}));
    // The buffer is already empty here, so a chunk size of zero is refused even when there is
    // nothing to cut.
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 0, process), std::invalid_argument);
}

TEST(StreamingAsrUtils, ResetSharedStateEmptiesBufferTokensAndCounter) {
    std::vector<float> buffer = ramp(5);
    std::vector<int> tokens{1, 2};
    int chunks = 7;
    StreamingAsrUtils::resetSharedState(buffer, tokens, chunks);
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(chunks, 0);
}

TEST(StreamingAsrUtils, AppendAudioConvertsToSixteenKilohertzMono) {
    AudioConverter converter;
    // One sample is present beforehand, to show that conversion appends and does not overwrite.
    std::vector<float> samples{0.5f};
    AudioPCMBuffer same(*AudioFormat::floatNonInterleaved(16000), 4);
    same.setFrameLength(4);
    for (int k = 0; k < 4; ++k) same.floatChannelData(0)[k] = 0.1f * static_cast<float>(k);
    StreamingAsrUtils::appendAudio(same, converter, samples);
    EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.0f, 0.1f, 0.2f, 0.3f})) << "a buffer in the target format is copied";

    AudioPCMBuffer stereo(*AudioFormat::floatNonInterleaved(48000, 2), 4800);
    stereo.setFrameLength(4800);
    for (int k = 0; k < 4800; ++k) {
        stereo.floatChannelData(0)[k] = 0.25f;
        stereo.floatChannelData(1)[k] = -1.0f;
    }
    StreamingAsrUtils::appendAudio(stereo, converter, samples);
    ASSERT_NEAR(static_cast<double>(samples.size()), 5.0 + 1600.0, 2.0) << "100 ms at 16 kHz";
    // Index 800 lies well inside the converted audio, away from resampling edges. Averaging the
    // channels would give (0.25 - 1) / 2 = -0.375 instead.
    EXPECT_NEAR(samples[800], 0.25f, 1e-3f) << "the first channel is kept";
}

TEST(SampleBuffer, ConsumingFromTheFrontKeepsOrderAcrossCompaction) {
    SampleBuffer buffer;
    std::vector<float> expected;
    float next = 0;
    // Each round adds 5000 samples and removes 3000, so the queue grows by 2000 a round and ends
    // with 80000, after 120000 have left from the front.
    for (int round = 0; round < 40; ++round) {
        std::vector<float> piece = ramp(5000, next);
        next += 5000;
        buffer.append(piece);
        expected.insert(expected.end(), piece.begin(), piece.end());
        buffer.consume(3000);
        expected.erase(expected.begin(), expected.begin() + 3000);
        ASSERT_EQ(buffer.size(), expected.size());
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.view().begin())) << "round " << round;
    }
    buffer.appendSilence(2);
    EXPECT_EQ(buffer.view().back(), 0.0f);
    // Asking for ten samples more than are held must empty the queue without running past its end.
    buffer.consume(buffer.size() + 10);
    EXPECT_TRUE(buffer.empty());
}

} // namespace
} // namespace kelvane
