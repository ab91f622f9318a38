/*
 * Checks how padded multi-arrays are laid out, viewed, converted, copied and reset. The point
 * running through the tests is the difference between an element index, which skips padding, and a
 * raw slot in the storage, where the rows of a multi-dimensional array start at multiples of 16.
 * paddedFloats builds inputs whose padding holds garbage, so a helper that walks raw memory
 * instead of strides yields visibly wrong values. Error cases are told apart by the kind carried
 * in the thrown error.
 */
#include "speech/Shared/ANEMemoryUtils.h"

#include "platform/ml/Float16.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kelvane {
namespace {

using Error = ANEMemoryUtils::ANEMemoryError;

// Fills the raw storage first and the elements second; the reverse order would overwrite the
// elements. With 4 rows of 5, stride 16 gives 64 slots of -99, and element 5 (row 1, column 0)
// then lands in raw slot 16 with the value base + 5.
MLMultiArray paddedFloats(std::int64_t rows, std::int64_t columns, float base) {
    MLMultiArray a = ANEMemoryUtils::createAlignedArray({rows, columns}, MLMultiArrayDataType::float32, true);
    auto* data = static_cast<float*>(a.dataPointer());
    for (std::int64_t k = 0; k < a.strides()[0] * rows; ++k) data[k] = -99.0f; // padding holds garbage
    for (std::int64_t k = 0; k < rows * columns; ++k) a.set(k, base + static_cast<float>(k));
    return a;
}

// The innermost size is rounded up to a multiple of 16 and the outer strides multiply up from
// there: {1, 640, 1} pads 1 to 16, then 16 * 640 = 10240. A size of 640 is already a multiple and
// gains nothing, and a one-dimensional shape keeps stride 1.
TEST(ANEMemoryUtils, OptimalStridesPadTheInnermostRowTo16) {
    const std::vector<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> cases{
        {{}, {}},
        {{5}, {1}},
        {{3, 5}, {16, 1}},
        {{1, 1, 1}, {16, 16, 1}},
        {{2, 1, 640}, {640, 640, 1}},
        {{1, 240000}, {240000, 1}},
        {{1, 640, 1}, {10240, 16, 1}},
    };
    for (const auto& [shape, strides] : cases)
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(shape), strides) << tolvek::ml::shapeText(shape);
}

TEST(ANEMemoryUtils, AlignedArraysAre64ByteAlignedAndZeroed) {
    struct Case {
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType type;
        std::vector<std::int64_t> strides;
        // Counts padding too: {3, 5} takes 3 * 16 = 48 slots for its 15 elements, while {5} stays
        // at 5.
        std::int64_t extent;
    };
    for (const auto& c : std::vector<Case>{{{1, 1, 1}, MLMultiArrayDataType::float32, {16, 16, 1}, 16},
                                           {{3, 5}, MLMultiArrayDataType::float16, {16, 1}, 48},
                                           {{5}, MLMultiArrayDataType::float32, {1}, 5}}) {
        MLMultiArray a = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(a.strides(), c.strides);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
        EXPECT_EQ(a.storageExtent(), c.extent);
        for (std::int64_t k = 0; k < a.count(); ++k) EXPECT_EQ(a[k], 0.0);
    }
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4u);
    try {
        // The shape asks for 2^70 elements, more than 64 bits can count, so this must end in
        // allocationFailed and not in a small block sized by a wrapped product.
        ANEMemoryUtils::createAlignedArray({std::int64_t{1} << 40, std::int64_t{1} << 30}, MLMultiArrayDataType::float32, false);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::allocationFailed);
    }
}

TEST(ANEMemoryUtils, ZeroCopyViewsShareStorageAndStayInside) {
    MLMultiArray source = paddedFloats(4, 5, 0.0f); // extent 64 elements
    // The offset is in raw slots, not elements, so 16 is the start of row 1. Without explicit
    // strides the view gets the padded ones, {16, 1}.
    MLMultiArray view = ANEMemoryUtils::createZeroCopyView(source, 16, {2, 5});
    EXPECT_EQ(view.strides(), (std::vector<std::int64_t>{16, 1}));
    EXPECT_EQ(view[0], 5.0); // row 1 of the source
    view.set(0, 42.0);
    EXPECT_EQ(source[5], 42.0);
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(source, 32, {2, 5}));
    // The bound counts whole padded rows. Offset 32 fits exactly, 32 + 2 * 16 = 64, but 33 is
    // refused although its last element, 33 + 16 + 4 = 53, lies inside the storage. Strides {1,
    // 40} would reach slot 1 + 4 * 40 = 161.
    for (auto [offset, strides] :
         std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>{{33, {16, 1}}, {0, {1, 40}}, {-1, {16, 1}}}) {
        try {
            ANEMemoryUtils::createZeroCopyView(source, offset, {2, 5}, strides);
            ADD_FAILURE() << "view at " << offset << " accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e, Error(Error::Kind::invalidShape));
        }
    }
}

TEST(ANEMemoryUtils, HalfConversionReadsPaddedRowsElementByElement) {
    MLMultiArray source = paddedFloats(3, 5, 0.25f);
    MLMultiArray half = ANEMemoryUtils::convertToFloat16(source);
    EXPECT_EQ(half.dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(half.shape(), source.shape());
    for (std::int64_t k = 0; k < 15; ++k)
        EXPECT_EQ(half[k], tolvek::ml::halfToFloat(tolvek::ml::floatToHalf(0.25f + static_cast<float>(k))));
    try {
        ANEMemoryUtils::convertToFloat16(MLMultiArray({2}, MLMultiArrayDataType::int32));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::unsupportedDataType);
    }
}

TEST(ANEMemoryUtils, StrideAwareCopyMovesEveryElementBetweenLayouts) {
    MLMultiArray padded = paddedFloats(3, 5, 1.0f);
    MLMultiArray plain({3, 5}, MLMultiArrayDataType::float32);
    ANEMemoryUtils::strideAwareCopy(padded, plain);
    EXPECT_EQ(plain.toFloats(), padded.toFloats());
    MLMultiArray back = ANEMemoryUtils::createAlignedArray({3, 5}, MLMultiArrayDataType::float32, true);
    // Changes the last element from 15 to 7, so the copy back proves that it reads from plain; in
    // the padded target that element sits in raw slot 2 * 16 + 4 = 36.
    plain.set(14, 7.0);
    ANEMemoryUtils::strideAwareCopy(plain, back);
    EXPECT_EQ(back[14], 7.0);
    // Slot 5 is the first padding slot after the five columns of row 0.
    EXPECT_EQ(static_cast<float*>(back.dataPointer())[5], 0.0f) << "padding stays untouched";
    MLMultiArray same = ANEMemoryUtils::createAlignedArray({3, 5}, MLMultiArrayDataType::float32, true);
    ANEMemoryUtils::strideAwareCopy(padded, same);
    EXPECT_EQ(same.toFloats(), padded.toFloats());
    MLMultiArray half({3, 5}, MLMultiArrayDataType::float16);
    ANEMemoryUtils::strideAwareCopy(padded, half);
    EXPECT_EQ(half[3], 4.0);
    // Both shapes hold 15 elements, so a check of the count alone would let this copy through; the
    // shapes themselves must match, and a mismatch is skipped without an error.
    MLMultiArray other({5, 3}, MLMultiArrayDataType::float32);
    ANEMemoryUtils::strideAwareCopy(padded, other);
    EXPECT_EQ(other.toFloats(), std::vector<float>(15, 0.0f)) << "different shapes are not copied";
}

TEST(ANEMemoryUtils, ResetWritesFloatAndIntegerArraysOnly) {
    MLMultiArray padded = paddedFloats(2, 3, 0.0f);
    reset(padded, 1.5);
    EXPECT_EQ(padded.toFloats(), std::vector<float>(6, 1.5f));
    EXPECT_EQ(static_cast<float*>(padded.dataPointer())[3], -99.0f) << "padding is not an element";
    MLMultiArray ints({4}, MLMultiArrayDataType::int32);
    // The value is truncated towards zero for integers, so 7.9 is stored as 7.
    reset(ints, 7.9);
    EXPECT_EQ(ints.toInt32s(), std::vector<std::int32_t>(4, 7));
    MLMultiArray half({4}, MLMultiArrayDataType::float16);
    // A float16 array is left as it was, without an error.
    reset(half, 3.0);
    EXPECT_EQ(half.toFloats(), std::vector<float>(4, 0.0f));
    prefetchToNeuralEngine(half);
    prefetchToNeuralEngine(MLMultiArray({0}, MLMultiArrayDataType::float32));
}

} // namespace
} // namespace kelvane
