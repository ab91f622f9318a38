/*
 * Finds the index of the largest value in model output, either frame by frame or over a whole
 * array. The array functions choose how to read memory by element type and strides, going straight
 * to the buffer where they can and through converted floats otherwise, and leave the comparing to
 * one strided scan. Because that scan is shared, ties and NaN are settled the same way whatever
 * the element type.
 */
#include "speech/ASR/Shared/LogitsArgmax.h"

#include "platform/ml/Float16.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace kelvane {

using tolvek::ml::MLMultiArrayDataType;

// Starting from minus infinity at index 0 means that an empty line, or one holding nothing but NaN
// and minus infinity, gives 0.
int LogitsArgmax::argmax(const float* values, std::int64_t count, std::int64_t stride) {
    return argmax(values, count, stride, -std::numeric_limits<float>::infinity(), 0);
}

int LogitsArgmax::argmax(const float* values, std::int64_t count, std::int64_t stride, float startValue, int startIndex) {
    // Only a strictly larger value moves the choice, and every comparison with NaN is
    // false, so ties keep the first index and NaN is never taken.
    int best = startIndex;
    float bestValue = startValue;
    for (std::int64_t k = 0; k < count; ++k) {
        // The result counts values, not storage positions: with stride 4, a maximum at values[8]
        // is returned as 2.
        const float value = values[k * stride];
        if (value > bestValue) {
            bestValue = value;
            best = static_cast<int>(k);
        }
    }
    return best;
}

int LogitsArgmax::argmaxAll(const tolvek::ml::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    if (logits.dataType() == MLMultiArrayDataType::float32 && !shape.empty()) {
        // One line of values (every outer dimension 1) is read through its own stride.
        bool oneLine = true;
        // For a shape of [1, 1, 5] the outer indices are all 0, so the last stride alone finds
        // each value, even when the values lie apart.
        for (std::size_t k = 0; k + 1 < shape.size(); ++k) oneLine = oneLine && shape[k] == 1;
        if (oneLine) return argmax(static_cast<const float*>(logits.dataPointer()), logits.count(), logits.strides().back());
        if (logits.isContiguous()) return argmax(static_cast<const float*>(logits.dataPointer()), logits.count());
    }
    // Other element types, and float32 with several lines and gaps between them, are scanned in a
    // converted copy.
    const std::vector<float> values = logits.toFloats();
    return argmax(values.data(), static_cast<std::int64_t>(values.size()));
}

std::vector<int> LogitsArgmax::argmaxPerFrame(const tolvek::ml::MLMultiArray& logits, int frames) {
    const auto& shape = logits.shape();
    if (shape.size() != 3)
        throw std::invalid_argument("argmaxPerFrame needs [batch, frames, classes] logits, got " + tolvek::ml::shapeText(shape));
    if (frames < 0) throw std::invalid_argument("argmaxPerFrame: negative frame count " + std::to_string(frames));
    // Zero frames may be asked for even of an empty batch. In other cases a count beyond the shape
    // would make the loops below read past the array.
    if (frames > 0 && (shape[0] < 1 || frames > shape[1]))
        throw std::invalid_argument("argmaxPerFrame: " + std::to_string(frames) + " frames asked of logits " +
                                    tolvek::ml::shapeText(shape));
    const std::int64_t classes = shape[2];
    if (classes > std::numeric_limits<int>::max()) throw std::invalid_argument("argmaxPerFrame: too many classes");
    const auto& strides = logits.strides();
    const std::int64_t frameStride = strides[1];
    const std::int64_t classStride = strides[2];

    // The zeros are already the answer when there are no classes.
    std::vector<int> result(static_cast<std::size_t>(frames), 0);
    if (frames == 0 || classes == 0) return result;
    switch (logits.dataType()) {
    case MLMultiArrayDataType::float32: {
        const auto* base = static_cast<const float*>(logits.dataPointer());
        // Batch 0 begins at offset 0, so strides[0] is not needed. With a frame stride of 16,
        // frame 2 starts at element 32.
        for (int frame = 0; frame < frames; ++frame)
            result[static_cast<std::size_t>(frame)] = argmax(base + frame * frameStride, classes, classStride);
        return result;
    }
    case MLMultiArrayDataType::float16: {
        // One row at a time through a scratch row: the conversion runs in bulk where the
        // classes lie side by side.
        const auto* base = static_cast<const std::uint16_t*>(logits.dataPointer());
        std::vector<float> row(static_cast<std::size_t>(classes));
        for (int frame = 0; frame < frames; ++frame) {
            const std::uint16_t* source = base + frame * frameStride;
            if (classStride == 1) {
                tolvek::ml::halvesToFloats(source, row.data(), static_cast<std::size_t>(classes));
            } else {
                for (std::int64_t k = 0; k < classes; ++k)
                    row[static_cast<std::size_t>(k)] = tolvek::ml::halfToFloat(source[k * classStride]);
            }
            result[static_cast<std::size_t>(frame)] = argmax(row.data(), classes);
        }
        return result;
    }
    default: {
        std::vector<float> row(static_cast<std::size_t>(classes));
        for (int frame = 0; frame < frames; ++frame) {
            // The cast to float can make large integers equal: 16777216 and 16777217 both become
            // 16777216, and then the lower index wins.
            for (std::int64_t k = 0; k < classes; ++k)
                row[static_cast<std::size_t>(k)] = static_cast<float>(logits.valueAtOffset(frame * frameStride + k * classStride));
            result[static_cast<std::size_t>(frame)] = argmax(row.data(), classes);
        }
        return result;
    }
    }
}

} // namespace kelvane
