#include "speech/ASR/Parakeet/Streaming/StreamingArrays.h"

#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/StridedCopy.h"

namespace kelvane {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

void copyToFloats(const MLMultiArray& source, std::int64_t offset, std::int64_t stride, float* destination,
                  std::int64_t destinationStride, std::int64_t count) {
    if (source.dataType() == MLMultiArrayDataType::float32) {
        copyStrided(static_cast<const float*>(source.dataPointer()) + offset, stride, destination, destinationStride, count);
        return;
    }
    for (std::int64_t k = 0; k < count; ++k)
        destination[k * destinationStride] = static_cast<float>(source.valueAtOffset(offset + k * stride));
}

MLMultiArray frameColumn(const MLMultiArray& source, std::int64_t t) {
    const std::int64_t hidden = source.shape()[1];
    MLMultiArray column({1, hidden, 1}, MLMultiArrayDataType::float32);
    copyToFloats(source, t * source.strides()[2], source.strides()[1], static_cast<float*>(column.dataPointer()), 1, hidden);
    return column;
}

} // namespace kelvane
