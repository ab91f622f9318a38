#pragma once

#include "speech/Shared/ANEMemoryUtils.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvane {

// A pool of zeroed aligned multi-arrays keyed by shape and element type, used around each
// recognizer inference. Its operations run one at a time. The one instance is
// `sharedMLArrayCache()`.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
        bool operator==(const CacheKey& other) const { return shape == other.shape && dataType == other.dataType; }
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const;
    };

    MLArrayCache(const MLArrayCache&) = delete;
    MLArrayCache& operator=(const MLArrayCache&) = delete;

    // An idle array of the key (the most recently returned; all zeros), else a new zeroed
    // aligned one. Throws only when a new array cannot be made.
    MLMultiArray getArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType);
    // Keeps the array, zeroed, while its key holds fewer than the per-key limit
    // (maxCacheSize / number of keys when there are more than one); otherwise drops it.
    void returnArray(const MLMultiArray& array);
    // Puts min(maxCacheSize / count, 5) new zeroed arrays under each key, replacing its list;
    // a key whose arrays cannot all be made is skipped.
    void prewarm(const std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>>& shapes);
    // Empties every pool.
    void clear();

    int maxCacheSize() const { return maxCacheSize_; }
    // Idle arrays under a key (for diagnostics and tests).
    std::size_t idleCount(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType);

private:
    friend MLArrayCache& sharedMLArrayCache();
    explicit MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize) {}

    std::mutex mutex_;
    std::unordered_map<CacheKey, std::vector<MLMultiArray>, CacheKeyHash> cache_;
    int maxCacheSize_;
};

// The process-wide cache (maxCacheSize 100), created on first use.
MLArrayCache& sharedMLArrayCache();

} // namespace kelvane
