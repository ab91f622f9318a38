/*
 * Hands out aligned arrays, either fresh or kept in a pool by key, and copies or views data in
 * them. Layout and allocation come from ANEMemoryUtils, and its allocation exceptions are turned
 * into DiarizerError here. The pool methods take the lock and then call createAlignedArray, which
 * takes none, so they cannot block themselves. The copy and view helpers leave the pool alone and
 * need no lock.
 */
#include "speech/Shared/ANEMemoryOptimizer.h"

#include "speech/Diarizer/Offline/DiarizerError.h"

#include <algorithm>
#include <cstring>

namespace kelvane {

MLMultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) const {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const std::exception&) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

MLMultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                                 MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock);
    auto it = bufferPool.find(key);
    // A hit comes back with whatever its last user wrote, since only a newly made array is zeroed.
    if (it != bufferPool.end() && it->second.shape() == shape && it->second.dataType() == dataType) return it->second;
    MLMultiArray array = createAlignedArray(shape, dataType);
    bufferPool[key] = array;
    return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                                MLMultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock);
    // The right side is evaluated first, so a failed allocation throws before the key is added or
    // its old array replaced.
    bufferPool[key] = createAlignedArray(shape, dataType);
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard lock(bufferLock);
    bufferPool.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, const MLMultiArray& destination, std::int64_t offset,
                                       bool pad) const {
    if (destination.dataType() != MLMultiArrayDataType::float32) return;
    const std::int64_t count = destination.count();
    if (offset < 0 || offset > count) return;
    // With 10 elements, offset 8 and 5 source values, n is 2; an offset equal to the count gives
    // 0.
    const std::int64_t n = std::min<std::int64_t>(count - offset, static_cast<std::int64_t>(source.size()));
    auto* data = static_cast<float*>(destination.dataPointer());
    if (destination.isContiguous()) {
        // An empty span may hold a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (n > 0) std::memcpy(data + offset, source.data(), static_cast<std::size_t>(n) * sizeof(float));
        if (pad) std::fill(data + offset + n, data + count, 0.0f);
        return;
    }
    // Padded rows: element i of the row-major order lives at its strided storage offset.
    for (std::int64_t i = 0; i < n; ++i) data[destination.storageOffset(offset + i)] = source[static_cast<std::size_t>(i)];
    if (pad)
        for (std::int64_t i = offset + n; i < count; ++i) data[destination.storageOffset(i)] = 0.0f;
}

MLMultiArray ANEMemoryOptimizer::createZeroCopyView(const MLMultiArray& source, const std::vector<std::int64_t>& shape,
                                                    std::int64_t offset) const {
    std::int64_t elements = 1;
    for (auto d : shape) {
        if (d < 0) throw DiarizerError::invalidArrayBounds();
        elements *= d;
    }
    if (offset < 0 || source.count() < elements + offset) throw DiarizerError::invalidArrayBounds();
    const auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
    // The view addresses stride[0] x shape[0] elements once its rows are padded, which can be
    // more than its element count: that extent must fit the source's storage as well.
    const std::int64_t extent = shape.empty() ? 1 : strides[0] * shape[0];
    // Shape [3, 5] has 15 elements but strides [16, 1], so its extent is 48: a source storing 20
    // elements passes the count test and fails here.
    if (source.storageExtent() < offset + extent) throw DiarizerError::invalidArrayBounds();
    char* base = static_cast<char*>(source.dataPointer()) +
                 offset * static_cast<std::int64_t>(ANEMemoryUtils::getElementSize(source.dataType()));
    return MLMultiArray::view(source, base, shape, strides);
}

} // namespace kelvane
