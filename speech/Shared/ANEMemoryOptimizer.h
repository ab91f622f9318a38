#pragma once

#include "speech/Shared/ANEMemoryUtils.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace kelvane {

// A component's pool of reusable aligned multi-arrays by name (the diarizers and the
// voice-activity detector hold one each), with copy and view helpers. Failures surface as
// DiarizerError. Pool operations hold `bufferLock` throughout; the arrays themselves are
// not locked.
class ANEMemoryOptimizer {
public:
    static constexpr std::size_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr std::int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

    ANEMemoryOptimizer() = default;
    ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
    ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

    // A new zero-filled aligned array; any failure is DiarizerError::memoryAllocationFailed.
    MLMultiArray createAlignedArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) const;
    // The array pooled under `key` when its shape and type match; otherwise a new
    // zero-filled one that replaces it.
    MLMultiArray getPooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType);
    void initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType);
    void clearBufferPool();

    // Writes source values into a float32 array from element `offset` (row-major, honouring
    // the array's strides) as far as it has room; with `pad`, zeroes the rest. Other
    // element types, and an offset beyond the array, are left untouched.
    void optimizedCopy(std::span<const float> source, const MLMultiArray& destination, std::int64_t offset, bool pad) const;
    // A view of `shape` (with optimal strides) over the source's storage from element
    // `offset`. Throws DiarizerError::invalidArrayBounds when the view, padded rows
    // included, would reach beyond the source's storage or its element count.
    MLMultiArray createZeroCopyView(const MLMultiArray& source, const std::vector<std::int64_t>& shape, std::int64_t offset) const;

private:
    std::mutex bufferLock;
    std::map<std::string, MLMultiArray> bufferPool;
};

} // namespace kelvane
