/*
 * Checks how ANEMemoryOptimizer reuses pooled buffers, copies floats into arrays and makes views
 * over existing memory. Several tests rest on row padding: a row of 5 floats is stored as 16, so
 * element numbers and raw memory positions differ. Expected failures are checked by both error
 * kind and message.
 */
#include "speech/Shared/ANEMemoryOptimizer.h"

#include "speech/Diarizer/Offline/DiarizerError.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using Type = MLMultiArrayDataType;

TEST(ANEMemoryOptimizer, PooledBuffersAreReusedUntilShapeOrTypeChanges) {
    ANEMemoryOptimizer optimizer;
    MLMultiArray first = optimizer.getPooledBuffer("audio", {2, 8}, Type::float32);
    // Marks the buffer, so that the read below can tell reuse from a fresh zeroed array.
    first.set(3, 9.0);
    MLMultiArray again = optimizer.getPooledBuffer("audio", {2, 8}, Type::float32);
    EXPECT_TRUE(again.isSameObject(first));
    EXPECT_EQ(again[3], 9.0) << "contents as the last user left them";
    // [4, 4] has 16 elements just like [2, 8], so an equal element count is not enough for reuse.
    MLMultiArray reshaped = optimizer.getPooledBuffer("audio", {4, 4}, Type::float32);
    EXPECT_FALSE(reshaped.isSameObject(first));
    MLMultiArray retyped = optimizer.getPooledBuffer("audio", {4, 4}, Type::float16);
    EXPECT_FALSE(retyped.isSameObject(reshaped));
    EXPECT_EQ(retyped[0], 0.0);
    // Initializing replaces the pooled buffer even though shape and type are the same, unlike
    // getPooledBuffer.
    optimizer.initializePooledBuffer("audio", {4, 4}, Type::float16);
    EXPECT_FALSE(optimizer.getPooledBuffer("audio", {4, 4}, Type::float16).isSameObject(retyped));
    optimizer.clearBufferPool();
    try {
        // 2^40 * 2^30 is 2^70 elements, beyond 64 bits. A wrapped product would be 0 and look like
        // a tiny request, so this must end in an error.
        optimizer.createAlignedArray({std::int64_t{1} << 40, std::int64_t{1} << 30}, Type::float32);
        ADD_FAILURE();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::memoryAllocationFailed);
        EXPECT_STREQ(e.what(), "Failed to allocate ANE-aligned memory.");
    }
}

TEST(ANEMemoryOptimizer, OptimizedCopyStopsAtTheEndAndHonoursPaddedRows) {
    ANEMemoryOptimizer optimizer;
    std::vector<float> source{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    MLMultiArray plain({8}, Type::float32);
    for (int k = 0; k < 8; ++k) plain.set(k, -1.0);
    // From offset 4 only 8 - 4 = 4 of the ten values fit. The elements before the offset keep
    // their -1.
    optimizer.optimizedCopy(source, plain, 4, true);
    EXPECT_EQ(plain.toFloats(), (std::vector<float>{-1, -1, -1, -1, 1, 2, 3, 4}));
    MLMultiArray ints({8}, Type::int32);
    optimizer.optimizedCopy(source, ints, 0, true);
    // An int32 destination receives zeros, not the converted floats.
    EXPECT_EQ(ints.toInt32s(), std::vector<std::int32_t>(8, 0));
    optimizer.optimizedCopy(source, plain, 9, true); // beyond the end: nothing
    EXPECT_EQ(plain[7], 4.0);

    // [3, 5] stored with rows of 16: values land on elements, not on padding.
    MLMultiArray padded = optimizer.createAlignedArray({3, 5}, Type::float32);
    auto* raw = static_cast<float*>(padded.dataPointer());
    // Fills all 3 * 16 = 48 stored floats, padding included, so that a stray write shows up.
    for (int k = 0; k < 48; ++k) raw[k] = -7.0f;
    optimizer.optimizedCopy(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, padded, 2, true);
    // The seven values take elements 2..8 and the rest, 9..14, is zeroed. The value 4 is element
    // 5, the start of row 1, and so lies at raw[16] and not at raw[5].
    EXPECT_EQ(padded.toFloats(), (std::vector<float>{-7, -7, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(raw[5], -7.0f) << "padding untouched";
}

TEST(ANEMemoryOptimizer, ZeroCopyViewsMustFitTheSourceWithTheirPaddedRows) {
    ANEMemoryOptimizer optimizer;
    MLMultiArray wide = optimizer.createAlignedArray({1, 64}, Type::float32);
    MLMultiArray view = optimizer.createZeroCopyView(wide, {2, 5}, 0);
    // The view gets padded rows of its own: 5 is rounded up to 16, although its source is a single
    // row of 64.
    EXPECT_EQ(view.strides(), (std::vector<std::int64_t>{16, 1}));
    view.set(5, 3.0); // row 1 starts 16 elements in
    EXPECT_EQ(wide[16], 3.0);

    struct Case {
        std::vector<std::int64_t> source, view;
        std::int64_t offset;
    };
    // [1, 20] has 20 elements: [2, 5] needs only 10 of them but spans 32 with padded rows.
    for (const auto& c : std::vector<Case>{{{1, 10}, {2, 5}, 1}, {{1, 20}, {2, 5}, 0}, {{1, 64}, {2, 5}, 40}}) {
        MLMultiArray source(c.source, Type::float32);
        try {
            optimizer.createZeroCopyView(source, c.view, c.offset);
            ADD_FAILURE() << "view accepted over " << tolvek::ml::shapeText(c.source);
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind(), DiarizerError::Kind::invalidArrayBounds);
            EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
        }
    }
}

} // namespace
} // namespace kelvane
