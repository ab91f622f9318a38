#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerStateUpdater.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kelvane {
namespace {

constexpr int64_t S = 4, D = 512;
const float inf = std::numeric_limits<float>::infinity();

// The model's output for one call over `state` and a chunk of `chunkFrames` frames: every
// frame's predictions come from `p(frame number in this call, speaker)`.
std::vector<float> predsFor(const SortformerStreamingState& state, int64_t chunkFrames,
                            const std::function<float(int64_t, int64_t)>& p) {
    std::vector<float> preds;
    for (int64_t t = 0; t < state.spkcacheLength + state.fifoLength + chunkFrames; ++t)
        for (int64_t s = 0; s < S; ++s) preds.push_back(p(t, s));
    return preds;
}

// Chunk embeddings whose first value numbers the frame from `first`.
std::vector<float> embeddings(int64_t frames, float first) {
    std::vector<float> out(static_cast<size_t>(frames * D), 0.5f);
    for (int64_t t = 0; t < frames; ++t) out[static_cast<size_t>(t * D)] = first + static_cast<float>(t);
    return out;
}

SortformerConfig small(int64_t chunkLen, int64_t fifoLen, int64_t spkcacheLen, int64_t period) {
    return SortformerConfig(std::nullopt, ModelNames::Sortformer::ModelPrecision::fp16, chunkLen, 1, 7, fifoLen, spkcacheLen, period,
                            0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

TEST(SortformerStateUpdater, FirstChunkFillsTheFifo) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    EXPECT_EQ(updater.logger().category(), "SortformerStateUpdater");
    SortformerStreamingState state(config);
    const auto preds = predsFor(state, 13, [](int64_t t, int64_t s) { return 0.01f * float(t * S + s); });
    const auto result = updater.streamingUpdate(state, embeddings(13, 0), preds, 0, 7);
    EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin(), preds.begin() + 24));
    EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 24, preds.end()));
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifo.size(), size_t(6 * D));
    EXPECT_EQ(state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 0);
}

// Drives the default preset chunk after chunk (13 frames first, then 14), everyone speaking.
struct Stream {
    SortformerConfig config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater{config};
    SortformerStreamingState state{config};
    int64_t chunks = 0;

    void step(const std::function<float(int64_t, int64_t)>& p = [](int64_t, int64_t s) { return s == 0 ? 0.9f : 0.05f; }) {
        const int64_t left = chunks == 0 ? 0 : 1;
        const auto preds = predsFor(state, left + 6 + 7, p);
        updater.streamingUpdate(state, embeddings(left + 6 + 7, float(chunks * 6 - left)), preds, left, 7);
        ++chunks;
    }
};

TEST(SortformerStateUpdater, OverflowMovesAtLeastTheUpdatePeriod) {
    Stream stream;
    for (int i = 0; i < 6; ++i) stream.step();
    EXPECT_EQ(stream.state.fifoLength, 36);
    EXPECT_EQ(stream.state.spkcacheLength, 0);
    stream.step();
    EXPECT_EQ(stream.state.fifoLength, 11);
    EXPECT_EQ(stream.state.spkcacheLength, 31);
    EXPECT_FALSE(stream.state.spkcachePreds);
    EXPECT_EQ(stream.state.spkcache[0], 0.0f); // oldest frame first
    EXPECT_EQ(stream.state.spkcache[30 * D], 30.0f);
    EXPECT_EQ(stream.state.fifo[0], 31.0f);
    EXPECT_EQ(stream.state.fifoPreds->size(), size_t(11 * S));

    // Every overflow moves 31 frames; the seventh makes 217 > 188 and compresses.
    int overflows = 1;
    while (overflows < 7) {
        const int64_t before = stream.state.spkcacheLength;
        stream.step();
        if (stream.state.spkcacheLength != before) ++overflows;
        if (overflows < 7) {
            EXPECT_FALSE(stream.state.spkcachePreds);
            EXPECT_EQ(stream.state.spkcacheLength, 31 * overflows);
        }
    }
    EXPECT_EQ(stream.state.spkcacheLength, 188);
    EXPECT_EQ(stream.state.spkcache.size(), size_t(188 * D));
    ASSERT_TRUE(stream.state.spkcachePreds);
    EXPECT_EQ(stream.state.spkcachePreds->size(), size_t(188 * S));
    EXPECT_LE(stream.state.fifoLength, 40);
}

TEST(SortformerStateUpdater, OnlyPoppedSilentFramesAreProfiled) {
    Stream stream;
    // Frames 0..47 of the stream are silent; the chunk frame numbering is per call, so mark
    // silence by the first embedding value instead: everything silent in the first six chunks.
    for (int i = 0; i < 6; ++i) stream.step([](int64_t, int64_t) { return 0.01f; });
    EXPECT_EQ(stream.state.silenceFrameCount, 0);
    EXPECT_EQ(stream.state.meanSilenceEmbedding[0], 0.0f);
    stream.step([](int64_t, int64_t) { return 0.01f; });
    // 31 silent frames popped, numbered 0..30: their mean.
    EXPECT_EQ(stream.state.silenceFrameCount, 31);
    EXPECT_NEAR(stream.state.meanSilenceEmbedding[0], 15.0f, 1e-4);
    EXPECT_NEAR(stream.state.meanSilenceEmbedding[1], 0.5f, 1e-6);
}

TEST(SortformerStateUpdater, LengthChecksNameTheCounts) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    auto preds = predsFor(state, 13, [](int64_t, int64_t) { return 0.3f; });
    updater.streamingUpdate(state, embeddings(13, 0), preds, 0, 7); // FIFO now 6 frames

    struct Case {
        const char* what;
        size_t predCount, embFrames;
        SortformerError::Kind kind;
        std::string message;
    };
    // 6 FIFO frames + 1 + 6 + 7 chunk frames = 20 frames = 80 values.
    const Case cases[] = {
        {"FIFO", 23, 14, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for FIFO in streaming update: 24 > 23"},
        {"new frames", 51, 14, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for chunk in streaming update: 80 > 51"},
        {"right context", 79, 14, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 80 > 79"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SortformerStreamingState copy = state;
        std::vector<float> fresh(c.predCount, 0.7f);
        try {
            updater.streamingUpdate(copy, embeddings(int64_t(c.embFrames), 0), fresh, 1, 7);
            ADD_FAILURE() << "accepted";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.what(), c.message);
        }
        // Nothing appended, yet the FIFO's predictions were refreshed before the check.
        EXPECT_EQ(copy.fifo, state.fifo);
        EXPECT_EQ(copy.fifoLength, 6);
        if (c.predCount >= 24) {
            EXPECT_EQ(copy.fifoPreds, std::vector<float>(24, 0.7f));
        }
    }
    // The embeddings of the new frames must be there: 1 + 6 frames of 7 are needed... a
    // chunk of 13 frames with contexts 1 and 7 has only 5 new frames, which is fine; a chunk
    // cut short inside a frame is not.
    SortformerStreamingState copy = state;
    std::vector<float> cut(size_t(7 * D - 1), 0.1f);
    try {
        updater.streamingUpdate(copy, cut, std::vector<float>(80, 0.5f), 1, 7);
        ADD_FAILURE() << "accepted";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::insufficientChunkLength);
        EXPECT_EQ(std::string(error.what()).rfind("Insufficient chunk length: Not enough chunk embeddings for streaming update: ", 0),
                  0u)
            << error.what();
    }
}

// A cache of 18 frames cut to 16 (3 silence frames per speaker): speaker 0 speaks in
// frames 0..9, speaker 1 in 10..11, speakers 2 and 3 never.
TEST(SortformerStateUpdater, CompressionGroupsSpeakersWithSilenceLast) {
    const SortformerConfig config = small(2, 4, 16, 2);
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    state.spkcache = embeddings(18, 1.0f);
    state.spkcacheLength = 18;
    std::vector<float> preds(18 * S, 0.0f);
    for (int t = 0; t < 10; ++t) preds[size_t(t * S)] = 0.9f;
    for (int t = 10; t < 12; ++t) preds[size_t(t * S + 1)] = 0.9f;
    state.spkcachePreds = preds;
    state.meanSilenceEmbedding.assign(D, 7.0f);
    updater.compressSpkcache(state);

    ASSERT_EQ(state.spkcacheLength, 16);
    std::vector<float> firstValues;
    for (int j = 0; j < 16; ++j) firstValues.push_back(state.spkcache[size_t(j * D)]);
    // The weak boost ranks frames 0 and 10 first; then speaker 0's earliest frames fill the
    // four places left by the twelve silence frames.
    EXPECT_EQ(firstValues, (std::vector<float>{1, 2, 3, 7, 7, 7, 11, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
    EXPECT_EQ((std::vector<float>(state.spkcachePreds->begin(), state.spkcachePreds->begin() + 4)),
              (std::vector<float>{0.9f, 0, 0, 0}));
    EXPECT_EQ((std::vector<float>(state.spkcachePreds->begin() + 6 * S, state.spkcachePreds->begin() + 7 * S)),
              (std::vector<float>{0, 0.9f, 0, 0}));
    EXPECT_EQ(std::vector<float>(state.spkcachePreds->begin() + 3 * S, state.spkcachePreds->begin() + 6 * S),
              std::vector<float>(12, 0.0f));
}

TEST(SortformerStateUpdater, ScoresAndSelection) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    // One frame: speaker 0 sure, the others silent. b = ln(1 - 0.75) for speaker 0.
    const auto scores = updater.getLogPredScores(std::vector<float>{0.9f, 0.0f, 0.1f, 0.5f}, 1);
    const float b0 = std::log1p(-0.75f), b2 = std::log1p(-0.1f), b3 = std::log1p(-0.5f);
    const float sumB = ((b0 + 0.0f) + b2) + b3;
    EXPECT_EQ(scores[0], std::log(0.9f) - b0 + 0.6931472f + sumB);
    EXPECT_EQ(scores[1], std::log(0.25f) - 0.0f + 0.6931472f + sumB);

    // Disabled: at or below 0.5; non-positive ones only for speakers with enough positives.
    const std::vector<float> preds{0.9f, 0.4f, 0.8f, 0.8f, 0.9f, 0.6f, 0.8f, 0.8f};
    const std::vector<float> raw{1.0f, 1.0f, -1.0f, 2.0f, 1.0f, 3.0f, 0.0f, 2.0f};
    const auto disabled = updater.disableLowScores(preds, raw, 2, 1);
    EXPECT_EQ(disabled, (std::vector<float>{1.0f, -inf, -1.0f, 2.0f, 1.0f, 3.0f, 0.0f, 2.0f}));
    const auto strict = updater.disableLowScores(preds, raw, 2, 2);
    EXPECT_EQ(strict[0], 1.0f);

    // Boost: per speaker, ties to the earlier frame, never -inf.
    std::vector<float> boosted{1.0f, -inf, 0, 0, 1.0f, -inf, 0, 0, 2.0f, -inf, 0, 0};
    updater.boostTopKScores(boosted, 3, 2, 10.0f);
    EXPECT_EQ(boosted, (std::vector<float>{11.0f, -inf, 10, 10, 1.0f, -inf, 10, 10, 12.0f, -inf, 0, 0}));

    // Top-k: equal values prefer the lower speaker, then the earlier frame; -inf becomes the
    // placeholder, sorted last, and the last `sil` frames are silence.
    SortformerStateUpdater tiny(small(1, 1, 16, 1)); // sil 3
    std::vector<float> grid(7 * S, -inf);            // 7 frames, the last 3 silence
    grid[0 * S + 1] = 1.0f;                          // speaker 1, frame 0
    grid[2 * S + 0] = 1.0f;                          // speaker 0, frame 2
    grid[4 * S + 3] = 1.0f;                          // speaker 3, frame 4 (a silence frame)
    const auto top = tiny.getTopKIndices(grid, 7, 2);
    EXPECT_EQ(top.indices, (std::vector<int64_t>{2, 0}));
    EXPECT_EQ(top.isDisabled, (std::vector<bool>{false, false}));
    const auto more = tiny.getTopKIndices(grid, 7, 5);
    EXPECT_EQ(more.indices, (std::vector<int64_t>{2, 0, 0, 0, 0}));
    EXPECT_EQ(more.isDisabled, (std::vector<bool>{false, false, true, true, true}));
    EXPECT_TRUE(tiny.getTopKIndices(grid, 7, 0).indices.empty());

    EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, 2.0f}),
              (std::vector<float>{0.5f, 1.0f / (1.0f + std::exp(-2.0f))}));
}

} // namespace
} // namespace kelvane
