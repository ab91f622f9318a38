/*
 * Builds the small arrays that streaming recognizers pass between models. The frame and mel
 * helpers compute offsets from the source's strides and leave the element copying to copyToFloats,
 * writing their results as densely packed rows. The mel pair works across chunks: lastMelFrames
 * keeps the tail of one spectrogram, and prependMelFrames puts it ahead of the next.
 */
#include "speech/ASR/Parakeet/Streaming/StreamingArrays.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/StridedCopy.h"

#include <algorithm>
#include <string>

namespace kelvane {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

// Offsets and strides count elements, not bytes. Nothing is checked against either array's size,
// so callers must clamp count first.
void copyToFloats(const MLMultiArray& source, std::int64_t offset, std::int64_t stride, float* destination,
                  std::int64_t destinationStride, std::int64_t count) {
    if (source.dataType() == MLMultiArrayDataType::float32) {
        copyStrided(static_cast<const float*>(source.dataPointer()) + offset, stride, destination, destinationStride, count);
        return;
    }
    for (std::int64_t k = 0; k < count; ++k)
        destination[k * destinationStride] = static_cast<float>(source.valueAtOffset(offset + k * stride));
}

// Reads batch 0 only. With strides 8 for H and 1 for T, t = 3 takes offsets 3, 11, 19 and so on.
// The caller must ensure three dimensions and a t within range.
MLMultiArray frameColumn(const MLMultiArray& source, std::int64_t t) {
    const std::int64_t hidden = source.shape()[1];
    MLMultiArray column({1, hidden, 1}, MLMultiArrayDataType::float32);
    copyToFloats(source, t * source.strides()[2], source.strides()[1], static_cast<float*>(column.dataPointer()), 1, hidden);
    return column;
}

std::optional<MLMultiArray> outputArray(const tolvek::ml::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : std::nullopt;
}

MLMultiArray int32Array(const std::vector<std::int64_t>& shape, std::int32_t value) {
    MLMultiArray array(shape, MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(array.dataPointer())[0] = value;
    return array;
}

// Requiring a first dimension of at least 1 lets callers read batch 0 afterwards; axis itself must
// be 0 to 2.
std::int64_t dimensionOf(const MLMultiArray& array, std::size_t axis, const char* what) {
    if (array.shape().size() != 3 || array.shape()[0] < 1)
        throw ASRError::processingFailed(std::string(what) + " must be three-dimensional, got " +
                                         tolvek::ml::shapeText(array.shape()));
    return array.shape()[axis];
}

MLMultiArray prependMelFrames(const MLMultiArray& melCache, const MLMultiArray& chunkMel, std::int64_t totalMelFrames,
                              std::int64_t melFeatures, std::int64_t preEncodeCache) {
    const std::int64_t bands = melFeatures, total = totalMelFrames, at = preEncodeCache;
    MLMultiArray result({1, bands, total}, MLMultiArrayDataType::float32);
    auto* out = static_cast<float*>(result.dataPointer());
    if (melCache) {
        // The limit is total, not at, so a cache longer than at is partly overwritten by the chunk
        // below. A shorter one, say 5 frames with at = 9, leaves frames 5 to 8 zero.
        const std::int64_t cached = std::min(dimensionOf(melCache, 2, "The mel cache"), total);
        const std::int64_t cacheBands = std::min(melCache.shape()[1], bands);
        for (std::int64_t b = 0; b < cacheBands; ++b)
            copyToFloats(melCache, b * melCache.strides()[1], melCache.strides()[2], out + b * total, 1, cached);
    }
    // With total 25 and at 9, a 20-frame chunk contributes its first 16 frames; the lower bound
    // gives 0 when at exceeds total. dimensionOf also validates the rank before shape()[1] is read
    // next.
    const std::int64_t fresh = std::max<std::int64_t>(0, std::min(total - at, dimensionOf(chunkMel, 2, "The spectrogram")));
    const std::int64_t freshBands = std::min(chunkMel.shape()[1], bands);
    for (std::int64_t b = 0; b < freshBands; ++b)
        copyToFloats(chunkMel, b * chunkMel.strides()[1], chunkMel.strides()[2], out + b * total + at, 1, fresh);
    return result;
}

MLMultiArray lastMelFrames(const MLMultiArray& chunkMel, std::int64_t melFeatures, std::int64_t preEncodeCache) {
    const std::int64_t frames = dimensionOf(chunkMel, 2, "The spectrogram");
    // For 20 frames and preEncodeCache 9, 9 are kept, starting at source frame 11; a 4-frame chunk
    // is kept whole, giving a shorter cache.
    const std::int64_t kept = std::max<std::int64_t>(0, std::min(frames, preEncodeCache));
    MLMultiArray cache({1, melFeatures, kept}, MLMultiArrayDataType::float32);
    auto* out = static_cast<float*>(cache.dataPointer());
    const auto& strides = chunkMel.strides();
    // Bands the chunk lacks are not written, and bands beyond melFeatures are dropped.
    for (std::int64_t b = 0; b < std::min(melFeatures, chunkMel.shape()[1]); ++b)
        copyToFloats(chunkMel, b * strides[1] + (frames - kept) * strides[2], strides[2], out + b * kept, 1, kept);
    return cache;
}

} // namespace kelvane
