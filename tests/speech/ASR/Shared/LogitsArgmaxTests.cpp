/*
 * Checks that the per-frame argmax gives the same classes whatever the element type and memory
 * layout of the logits. A helper builds arrays with optional gaps between rows, filled with large
 * values, so that code which ignores the strides returns wrong classes. Further tests cover the
 * frame count, a second batch, transposed storage and refused arguments.
 */
#include "speech/ASR/Shared/LogitsArgmax.h"

#include "platform/ml/Float16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace kelvane {
namespace {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// [1, frames, classes] with every row stored `rowPadding` elements apart beyond its classes,
// in the given element type.
MLMultiArray logits(const std::vector<std::vector<float>>& rows, MLMultiArrayDataType type, std::int64_t rowPadding = 0) {
    const auto frames = static_cast<std::int64_t>(rows.size());
    const auto classes = static_cast<std::int64_t>(rows.front().size());
    const std::int64_t rowStride = classes + rowPadding;
    // aligned_alloc wants a size that is a multiple of the alignment, so the sum is rounded up to
    // 64. Eight float16 rows of 3 classes take 48 bytes, plus 64 spare makes 112, rounded to 128.
    const std::size_t bytes = static_cast<std::size_t>(frames * rowStride) * tolvek::ml::elementSize(type) + 64;
    void* memory = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
    // Strides count elements, not bytes. The array takes over the memory, and its deleter must be
    // free to match aligned_alloc.
    MLMultiArray array(memory, {1, frames, classes}, type, {frames * rowStride, rowStride, 1}, [](void* p) { std::free(p); });
    // Padding holds values that would win if it were read.
    for (std::int64_t k = 0; k < frames * rowStride; ++k) array.setValueAtOffset(k, 1e4);
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t c = 0; c < classes; ++c)
            array.set({0, f, c}, rows[static_cast<std::size_t>(f)][static_cast<std::size_t>(c)]);
    return array;
}

TEST(LogitsArgmax, PicksTheLargestClassPerFrameWithTiesLowAndNaNNeverWinning) {
    struct Case {
        const char* name;
        std::vector<float> row;
        int expected;
    };
    // Class 0 is the answer when nothing beats it, which covers rows of NaN or minus infinity.
    // 60000 is still finite as float16, whose maximum is 65504, so infinity has a real rival in
    // each type.
    const std::vector<Case> cases{
        {"plain maximum", {0.1f, 0.7f, 0.2f}, 1},
        {"two equal maxima", {0.5f, 0.9f, 0.9f}, 1},
        {"NaN before the maximum", {nan, 0.3f, 0.1f}, 1},
        {"NaN after the maximum", {0.2f, 0.8f, nan}, 1},
        {"all NaN", {nan, nan, nan}, 0},
        {"all minus infinity", {-inf, -inf, -inf}, 0},
        {"negative values", {-3.0f, -1.0f, -2.0f}, 1},
        {"infinity wins", {60000.0f, inf, 2.0f}, 1},
    };
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16, MLMultiArrayDataType::float64}) {
        std::vector<std::vector<float>> rows;
        // All cases share one array, one per frame, so result i belongs to case i and a wrong row
        // stride shows from the second frame on.
        for (const auto& c : cases) rows.push_back(c.row);
        for (const std::int64_t padding : {0, 5}) {
            const auto result = LogitsArgmax::argmaxPerFrame(logits(rows, type, padding), static_cast<int>(rows.size()));
            ASSERT_EQ(result.size(), cases.size());
            for (std::size_t i = 0; i < cases.size(); ++i)
                EXPECT_EQ(result[i], cases[i].expected)
                    << cases[i].name << ", " << tolvek::ml::dataTypeName(type) << ", padding " << padding;
        }
    }
}

TEST(LogitsArgmax, ReadsOnlyTheFramesAskedForAndOnlyBatchZero) {
    // Batch 1 would win every frame if it were read.
    MLMultiArray array({2, 3, 4}, MLMultiArrayDataType::float32);
    for (std::int64_t f = 0; f < 3; ++f) {
        array.set({0, f, 3 - f}, 1.0);
        array.set({1, f, 0}, 9.0);
    }
    // The peaks of batch 0 lie at classes 3, 2 and 1; asking for two frames must leave out the
    // last.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(array, 2), (std::vector<int>{3, 2}));
    EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(array, 0).empty());
    // Class-major storage (strides [12, 1, 3]) is read through its strides too.
    MLMultiArray transposed = MLMultiArray::view(array, array.dataPointer(), {1, 4, 3}, {12, 1, 4});
    // Here frame f, class c lies at offset f + 4c, so the old classes act as frames. Old frame 2
    // peaked at class 1, so new frame 1 gives 2; new frame 2 gives 1; frame 3 gives 0. Frame 0 has
    // no peak and falls to class 0.
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(transposed, 4), (std::vector<int>{0, 2, 1, 0}));
}

TEST(LogitsArgmax, RefusesShapesAndCountsItCannotRead) {
    const MLMultiArray flat({3, 4}, MLMultiArrayDataType::float32);
    const MLMultiArray three({1, 2, 4}, MLMultiArrayDataType::float32);
    // The array must have three dimensions, and the count must lie between 0 and its frames: 2 of
    // 2 is accepted, 3 is refused.
    EXPECT_THROW(LogitsArgmax::argmaxPerFrame(flat, 1), std::invalid_argument);
    EXPECT_THROW(LogitsArgmax::argmaxPerFrame(three, -1), std::invalid_argument);
    EXPECT_THROW(LogitsArgmax::argmaxPerFrame(three, 3), std::invalid_argument);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(three, 2), (std::vector<int>{0, 0}));
}

} // namespace
} // namespace kelvane
