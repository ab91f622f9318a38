#pragma once

#include "platform/ml/MLMultiArray.h"

#include <cstdint>

namespace kelvane {

using tolvek::ml::MLMultiArray;

// A copy-free view of the frames of one encoder output, "encoder": [1, H, T] or [1, T, H]
// float32 with any non-negative strides. H is tested on axis 1 first, so [1, H, H] is read
// as [1, H, T].
class EncoderFrameView {
public:
    // Throws ASRError::processingFailed for a rank other than 3, a batch other than 1, no
    // axis of `expectedHiddenSize`, no usable frame, negative strides or another element type.
    EncoderFrameView(const MLMultiArray& encoderOutput, std::int64_t validLength, std::int64_t expectedHiddenSize);

    std::int64_t hiddenSize() const { return hiddenSize_; }
    // Usable frames: min(time-axis length, validLength).
    std::int64_t count() const { return count_; }
    const MLMultiArray& array() const { return array_; }
    int timeAxis() const { return timeAxis_; }
    int hiddenAxis() const { return hiddenAxis_; }
    std::int64_t timeStride() const { return timeStride_; }
    std::int64_t hiddenStride() const { return hiddenStride_; }

    // Writes frame `timeIndex` to destination[0], destination[stride], ... (hiddenSize
    // values). Throws ASRError::processingFailed for an index outside [0, count) or strides
    // beyond the 32-bit range.
    void copyFrame(std::int64_t timeIndex, float* destination, std::int64_t destinationStride) const;

private:
    std::int64_t hiddenSize_;
    std::int64_t count_ = 0;
    MLMultiArray array_;
    int timeAxis_ = 2;
    int hiddenAxis_ = 1;
    std::int64_t timeStride_ = 0;
    std::int64_t hiddenStride_ = 0;
    const float* basePointer_ = nullptr;
};

} // namespace kelvane
