/*
 * Checks one rank-3 float32 encoder output and then hands out its frames one at a time. The
 * constructor does the layout work once: it finds the time and hidden axes, their strides, the
 * usable frame count and the base pointer. copyFrame relies on those stored values, so each call
 * is pointer arithmetic plus a strided copy.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/StridedCopy.h"

#include <algorithm>
#include <string>

namespace kelvane {

EncoderFrameView::EncoderFrameView(const MLMultiArray& encoderOutput, std::int64_t validLength, std::int64_t expectedHiddenSize)
    : hiddenSize_(expectedHiddenSize), array_(encoderOutput) {
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + tolvek::ml::shapeText(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // With an expected size of 640, [1, 640, 188] gives 188 frames along axis 2, and [1, 188, 640]
    // gives the same frames along axis 1.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis_ = 2;
        timeAxis_ = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + tolvek::ml::shapeText(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    const auto& strides = encoderOutput.strides();
    // Strides count floats, not bytes. A packed [1, 4, 3] array with hidden size 4 has strides
    // [12, 3, 1], so frame 2 is read from offsets 2, 5, 8 and 11.
    timeStride_ = strides[static_cast<std::size_t>(timeAxis_)];
    hiddenStride_ = strides[static_cast<std::size_t>(hiddenAxis_)];
    // A zero or negative validLength ends up in count_ too, and the check below rejects it.
    count_ = std::min(shape[static_cast<std::size_t>(timeAxis_)], validLength);
    if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (encoderOutput.dataType() != tolvek::ml::MLMultiArrayDataType::float32)
        throw ASRError::processingFailed(std::string("Unsupported encoder output type: ") +
                                         tolvek::ml::dataTypeName(encoderOutput.dataType()));
    // Arrays of this runtime never run backwards; refusing that case keeps every frame
    // address inside the array's storage.
    if (timeStride_ < 0 || hiddenStride_ < 0)
        throw ASRError::processingFailed("Unsupported encoder output strides: " + tolvek::ml::shapeText(strides));
    // The cast holds only because the element type was checked above.
    basePointer_ = static_cast<const float*>(encoderOutput.dataPointer());
}

void EncoderFrameView::copyFrame(std::int64_t timeIndex, float* destination, std::int64_t destinationStride) const {
    if (timeIndex < 0 || timeIndex >= count_)
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(timeIndex));
    // In range: index < the time-axis length, and the array's storage holds every element
    // its shape and strides address, so this offset cannot overflow.
    const float* source = basePointer_ + timeIndex * timeStride_;
    // The constructor refuses only negative strides; a zero here would fill the frame with one
    // repeated value.
    if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    // The destination needs room for (hiddenSize_ - 1) * destinationStride + 1 floats, which the
    // caller must provide.
    copyStrided(source, hiddenStride_, destination, destinationStride, hiddenSize_);
}

} // namespace kelvane
