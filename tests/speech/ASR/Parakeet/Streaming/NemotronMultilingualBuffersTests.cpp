// The multilingual recognizer's array helpers against plain references: the mel cache, one
// encoder frame out of padded, float16 and float32 outputs, the decoder step, the arg-max,
// token timings and pieces.
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "tests/speech/ASR/Parakeet/Streaming/support/MultilingualArrays.h"
#include "tests/speech/ASR/Parakeet/Streaming/support/MultilingualManagerTestAccess.h"
#include "tests/speech/ASR/Parakeet/support/NemotronMultilingualOracleModels.h"
#include "tests/support/FailureText.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace kelvane {
namespace {

using Access = MultilingualManagerTestAccess;
using Manager = StreamingNemotronMultilingualAsrManager;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
using namespace multilingual_arrays;

// The value spells its own position: band 7, frame 111 gives 7111.5. The half keeps even band 0,
// frame 0 different from the zeros used as filling, and float32 holds all these values exactly, so
// the tests can compare with equality.
float melValue(std::int64_t band, std::int64_t frame) { return static_cast<float>(band * 1000 + frame) + 0.5f; }

// The offset marks where a value came from, so a cache frame and a chunk frame with the same
// indices still differ. The pad goes to the strided layout, which catches code that reads the data
// as if it were tightly packed.
MLMultiArray mel(std::int64_t bands, std::int64_t frames, std::int64_t pad = 0, float offset = 0) {
    return stridedArray({1, bands, frames}, MLMultiArrayDataType::float32, pad,
                        [&](const std::vector<std::int64_t>& i) { return melValue(i[1], i[2]) + offset; });
}

// The encoder input as the definition gives it, element by element.
std::vector<float> referencePrepend(const MLMultiArray& cache, const MLMultiArray& chunk, std::int64_t total, std::int64_t bands,
                                    std::int64_t at) {
    // Starting from zeros defines the gaps: columns that neither the cache nor the chunk reaches
    // must be zero in the real result too.
    std::vector<float> out(static_cast<std::size_t>(bands * total), 0.0f);
    // An empty array stands for "no cache yet". Cache frames are written from column 0, not pushed
    // up against the chunk, so a cache of 5 frames leaves columns 5 to 8 zero when the chunk
    // starts at 9.
    if (cache)
        for (std::int64_t m = 0; m < bands; ++m)
            for (std::int64_t j = 0; j < cache.shape()[2]; ++j)
                out[static_cast<std::size_t>(m * total + j)] = static_cast<float>(cache.at({0, m, j}));
    // With 121 columns and the chunk starting at 9 there is room for 112 frames: a chunk of 113
    // loses its last one, and a chunk of 100 leaves columns 109 to 120 zero.
    const std::int64_t fresh = std::min(total - at, chunk.shape()[2]);
    // The chunk has to be written after the cache. A cache of 12 frames spills into columns 9 to
    // 11, and the chunk's first three frames must replace that spill.
    for (std::int64_t m = 0; m < bands; ++m)
        for (std::int64_t j = 0; j < fresh; ++j)
            out[static_cast<std::size_t>(m * total + at + j)] = static_cast<float>(chunk.at({0, m, j}));
    return out;
}

TEST(StreamingNemotronMultilingualAsrManager, MelCacheFollowsTheReferenceForShortEqualAndLongCaches) {
    // M bands, P cache frames, N encoder frames: a small geometry, all of it checked.
    constexpr std::int64_t M = 4, P = 9, N = 121;
    struct Row {
        std::int64_t cacheFrames; // -1: no cache
        std::int64_t chunkFrames;
    };
    // The rows cover a missing, exact, short and long cache, and chunks that overfill, underfill
    // or are empty. The last row has neither cache nor frames, so its input is all zeros and the
    // cache kept from it has a frame dimension of 0.
    for (const Row& row : std::vector<Row>{{-1, 113}, {9, 113}, {5, 113}, {12, 113}, {9, 100}, {5, 100}, {12, 5}, {-1, 0}}) {
        SCOPED_TRACE(::testing::Message() << "cache " << row.cacheFrames << ", chunk " << row.chunkFrames);
        // Cache and chunk get different pads, so strides taken from the wrong one of the two
        // arrays would show.
        const MLMultiArray cache = row.cacheFrames < 0 ? MLMultiArray() : mel(M, row.cacheFrames, 3, 100000.0f);
        const MLMultiArray chunk = mel(M, row.chunkFrames, 2);
        const MLMultiArray input = Manager::prependMelCachePure(cache, chunk, N, M, P);
        ASSERT_EQ(input.shape(), (std::vector<std::int64_t>{1, M, N}));
        EXPECT_EQ(input.toFloats(), referencePrepend(cache, chunk, N, M, P));

        // The kept cache is the end of the chunk, not its start: for 113 frames and P = 9 it holds
        // frames 104 to 112. A chunk of 5 gives a 5-frame cache, not a padded one.
        const MLMultiArray kept = Manager::extractMelCachePure(chunk, M, P);
        const std::int64_t n = std::min(row.chunkFrames, P);
        ASSERT_EQ(kept.shape(), (std::vector<std::int64_t>{1, M, n}));
        for (std::int64_t m = 0; m < M; ++m)
            for (std::int64_t j = 0; j < n; ++j) EXPECT_EQ(kept.at({0, m, j}), melValue(m, row.chunkFrames - n + j));
    }

    // With the default geometry, through the instance forms: the first chunk has zeros ahead
    // of its first 112 frames; its last nine frames (104-112) lead the next input.
    Manager manager;
    const MLMultiArray first = mel(128, 113, 1);
    const MLMultiArray input = manager.prependMelCache(first);
    EXPECT_EQ(input.toFloats(), referencePrepend(MLMultiArray(), first, 121, 128, 9));
    EXPECT_EQ(input.at({0, 7, 8}), 0.0);
    EXPECT_EQ(input.at({0, 7, 9}), melValue(7, 0));
    // Column 120 is the last one and holds frame 111. Frame 112 does not fit in this input and
    // reaches the encoder through the cache of the next one.
    EXPECT_EQ(input.at({0, 7, 120}), melValue(7, 111));
    const MLMultiArray cache = manager.extractMelCache(first);
    EXPECT_EQ(cache.at({0, 3, 0}), melValue(3, 104));
    // The test stores the cache itself between the two calls; extractMelCache returns it, and
    // prependMelCache then reads it from the manager.
    Access::setMelCache(manager, cache);
    // The 0.25 separates the two chunks: columns 0 to 8 still carry first-chunk values such as
    // 3104.5, and column 9 starts the new chunk with 3000.75.
    const MLMultiArray second = manager.prependMelCache(mel(128, 113, 0, 0.25f));
    EXPECT_EQ(second.at({0, 3, 0}), melValue(3, 104));
    EXPECT_EQ(second.at({0, 3, 8}), melValue(3, 112));
    EXPECT_EQ(second.at({0, 3, 9}), melValue(3, 0) + 0.25f);
}

// Compares the form that fills a caller's buffer and the form that returns a new array against
// direct element reads. The two outputs are laid out differently: encoded is {1, width, frame},
// while the projection is {1, frame, width}, so mixing up the axes fails here.
TEST(StreamingNemotronMultilingualAsrManager, EncoderFramesAreReadThroughStridesFromFloat32AndFloat16) {
    Manager manager;
    manager.setConfig(multilingual_oracle::geometry());
    const std::int64_t D = multilingual_oracle::encoderDim;
    const std::vector<int> codes{3, 1, 4, 1, 5};
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
        for (const std::int64_t pad : {0, 3}) {
            SCOPED_TRACE(::testing::Message() << tolvek::ml::dataTypeName(type) << ", pad " << pad);
            const MLMultiArray encoded = encodedOf(codes, D, type, pad);
            const MLMultiArray projected = projectionOf(codes, 640, type, pad);
            // Both buffers are reused for all three frames, so a fill that skipped elements would
            // leave values of the previous frame behind.
            MLMultiArray step({1, D, 1}, MLMultiArrayDataType::float32), row({1, 1, 640}, MLMultiArrayDataType::float32);
            // First, middle and last frame. Their codes are 3, 4 and 5, whereas frames 1 and 3
            // share code 1 and could be swapped unnoticed.
            for (const std::int64_t t : {std::int64_t{0}, std::int64_t{2}, std::int64_t{4}}) {
                manager.fillEncoderStep(step, encoded, t);
                const MLMultiArray extracted = manager.extractEncoderStep(encoded, t);
                ASSERT_EQ(extracted.shape(), (std::vector<std::int64_t>{1, D, 1}));
                for (std::int64_t i = 0; i < D; ++i) {
                    EXPECT_EQ(step.at({0, i, 0}), encoded.at({0, i, t})) << t << " " << i;
                    EXPECT_EQ(extracted.at({0, i, 0}), encoded.at({0, i, t}));
                }
                manager.fillEncoderProjStep(row, projected, t);
                const MLMultiArray extractedRow = manager.extractEncoderProjStep(projected, t);
                ASSERT_EQ(extractedRow.shape(), (std::vector<std::int64_t>{1, 1, 640}));
                for (std::int64_t i = 0; i < 640; ++i) {
                    EXPECT_EQ(row.at({0, 0, i}), projected.at({0, t, i}));
                    EXPECT_EQ(extractedRow.at({0, 0, i}), projected.at({0, t, i}));
                }
            }
            // The decoder's first step, whatever the later steps hold.
            const MLMultiArray decoderOut = stridedArray(
                {1, 6, 3}, type, pad, [](const std::vector<std::int64_t>& i) { return static_cast<float>(i[1] * 10 + i[2]); });
            const MLMultiArray slice = Manager::sliceDecoderOutput(decoderOut);
            ASSERT_EQ(slice.shape(), (std::vector<std::int64_t>{1, 6, 1}));
            // Entry i of step s was written as 10 * i + s, so taking step 1 by mistake would read
            // 1, 11, 21 and so on.
            for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(slice.at({0, i, 0}), i * 10.0);
        }
    }
}

// Width and frame index are checked against the configured geometry, and the message names the
// output, the value found and the value expected. Narrower frames are refused as well as wider
// ones.
TEST(StreamingNemotronMultilingualAsrManager, FramesOfAnotherWidthOrOutsideTheOutputAreRefusedBeforeAnyCopy) {
    Manager manager;
    manager.setConfig(multilingual_oracle::geometry());
    const std::int64_t D = multilingual_oracle::encoderDim;
    const std::vector<int> codes{1, 2};
    MLMultiArray step({1, D, 1}, MLMultiArrayDataType::float32), row({1, 1, 640}, MLMultiArrayDataType::float32);
    const auto message = kelvane::testing::failureText;
    // A wider frame would run past the step buffer.
    EXPECT_EQ(message([&] { manager.fillEncoderStep(step, encodedOf(codes, D + 8), 0); }),
              "ASR processing failed: encoded width 24, expected 16");
    EXPECT_EQ(message([&] { manager.extractEncoderStep(encodedOf(codes, D - 1), 0); }),
              "ASR processing failed: encoded width 15, expected 16");
    EXPECT_EQ(message([&] { manager.fillEncoderProjStep(row, projectionOf(codes, 1024), 0); }),
              "ASR processing failed: encoder_proj width 1024, expected 640");
    EXPECT_EQ(message([&] { manager.extractEncoderProjStep(projectionOf(codes, 512), 1); }),
              "ASR processing failed: encoder_proj width 512, expected 640");
    // Two codes make frames 0 and 1, so 2 is the first index outside; the projection is tried with
    // -1 for the lower end.
    EXPECT_EQ(message([&] { manager.fillEncoderStep(step, encodedOf(codes, D), 2); }),
              "ASR processing failed: encoded frame 2 is outside its 2 frames");
    EXPECT_EQ(message([&] { manager.fillEncoderProjStep(row, projectionOf(codes), -1); }),
              "ASR processing failed: encoder_proj frame -1 is outside its 2 frames");
    // No call above may succeed on this buffer, so it must still hold its initial zeros; a copy
    // made before the check would show here.
    for (std::int64_t i = 0; i < D; ++i) EXPECT_EQ(step.at({0, i, 0}), 0.0);
    // Here the encoder output is right and the target is too small: 4 places for a frame of width
    // 16.
    const MLMultiArray small({1, 4, 1}, MLMultiArrayDataType::float32);
    EXPECT_THROW(manager.fillEncoderStep(small, encodedOf(codes, D), 0), ASRError);
    // Two dimensions leave no step axis to slice, so the decoder output is refused.
    EXPECT_THROW(Manager::sliceDecoderOutput(MLMultiArray({1, 4}, MLMultiArrayDataType::float32)), ASRError);
}

TEST(StreamingNemotronMultilingualAsrManager, FindMaxIndexTakesTheFirstLargestAndNeverNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // An index of 0 can also mean that nothing was comparable: the empty row, the all-NaN row and
    // the row of negative infinities give it. In {nan, 1, nan, 2} the NaN values are passed over
    // and index 3 wins; a plain comparison seeded with the first NaN would stay at 0.
    const std::vector<std::pair<std::vector<float>, int>> rows{
        {{0.1f, 0.9f, 0.9f}, 1}, {{-3, -2, -7}, 1}, {{}, 0},        {{nan, 1, nan, 2}, 3}, {{nan, nan}, 0},
        {{-inf, -inf}, 0},       {{-inf, -5}, 1},   {{2, 2, 2}, 0}, {{1, inf, 3}, 1},      {{5}, 0}};
    for (const auto& [values, index] : rows) {
        const auto n = static_cast<std::int64_t>(values.size());
        for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16})
            for (const std::int64_t pad : {0, 2}) {
                // Scores of one step laid out as the joints give them.
                const MLMultiArray logits = stridedArray({1, 1, 1, n}, type, pad, [&](const std::vector<std::int64_t>& i) {
                    return values[static_cast<std::size_t>(i[3])];
                });
                EXPECT_EQ(Manager::findMaxIndex(logits), index)
                    << ::testing::PrintToString(values) << " " << tolvek::ml::dataTypeName(type) << " pad " << pad;
            }
    }
    // Over every element of a larger array, in row-major order.
    const MLMultiArray grid = stridedArray({1, 3, 4}, MLMultiArrayDataType::float32, 1,
                                           [](const std::vector<std::int64_t>& i) { return i[1] == 2 && i[2] == 1 ? 9.0f : 1.0f; });
    // Row 2, column 1 of a grid four wide is 2 * 4 + 1 = 9. The padding between rows must not
    // count towards the index.
    EXPECT_EQ(Manager::findMaxIndex(grid), 9);
}

TEST(StreamingNemotronMultilingualAsrManager, TokenTimingsCountFramesFromTheStreamStartAndSkipTags) {
    tolvek::testing::TempDir dir;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tokenizer opens it.
    std::ofstream(dir.file("tokenizer.json")) << multilingual_oracle::vocabularyJson();
    const auto config = multilingual_oracle::geometry();
    const NemotronMultilingualTokenizer tokenizer(dir.file("tokenizer.json"), config.langTagTokenIds);
    Manager manager;
    manager.setConfig(config);
    // Frames passed to appendTokenTiming are relative to the current chunk; this base moves them
    // to stream time.
    Access::setAbsoluteFrameBase(manager, 140);
    manager.appendTokenTiming(20, 3, tokenizer);
    manager.appendTokenTiming(multilingual_oracle::tagEn, 4, tokenizer);
    manager.appendTokenTiming(multilingual_oracle::tagWithoutPiece, 4, tokenizer);
    // Unlike a language tag, an ordinary token without a piece is still recorded, with empty text.
    // Four calls therefore leave two timings.
    manager.appendTokenTiming(99, 0, tokenizer); // no piece
    const auto& timings = Access::timings(manager);
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].token, "\u2581Hallo");
    EXPECT_EQ(timings[0].tokenId, 20);
    // One encoder frame lasts 0.08 s: 140 + 3 = 143 frames give 11.44 s, and the token ends one
    // frame later at 11.52 s.
    EXPECT_DOUBLE_EQ(timings[0].startTime, 143 * 0.08);
    EXPECT_NEAR(timings[0].startTime, 11.44, 1e-9);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 143 * 0.08 + 0.08);
    EXPECT_EQ(timings[0].confidence, 1.0f);
    EXPECT_EQ(timings[1].token, "");
    EXPECT_EQ(timings[1].tokenId, 99);
    // Timings stay in the order of the calls. This token lies at frame 140, before the one already
    // stored at 143, and is not sorted ahead of it.
    EXPECT_DOUBLE_EQ(timings[1].startTime, 140 * 0.08);

    // A tag that has a piece is returned here as text, although appendTokenTiming leaves the same
    // kind of token out.
    EXPECT_EQ(manager.tokenizerPiece(multilingual_oracle::tagDe, tokenizer), "<de>");
    EXPECT_EQ(manager.tokenizerPiece(21, tokenizer), "Welt");
    EXPECT_EQ(manager.tokenizerPiece(22, tokenizer), std::nullopt); // only "▁"
    EXPECT_EQ(manager.tokenizerPiece(multilingual_oracle::tagWithoutPiece, tokenizer), std::nullopt);
    EXPECT_EQ(manager.tokenizerPiece(999, tokenizer), std::nullopt);
}

} // namespace
} // namespace kelvane
