/*
 * Pools idle multi-arrays in lists keyed by shape and element type, so a caller can take a zeroed
 * one instead of allocating. A taken array leaves its list and comes back through returnArray,
 * which zeroes it before storing it. One mutex guards the map in these calls.
 */
#include "speech/Shared/MLArrayCache.h"

#include <algorithm>
#include <cstring>

namespace kelvane {

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const {
    std::size_t hash = std::hash<std::size_t>()(key.shape.size());
    // Each step mixes in the running hash, so the order of the dimensions counts as well as their
    // values.
    auto combine = [&](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2); };
    for (auto d : key.shape) combine(std::hash<std::int64_t>()(d));
    combine(std::hash<std::int32_t>()(static_cast<std::int32_t>(key.dataType)));
    return hash;
}

MLMultiArray MLArrayCache::getArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    if (it != cache_.end() && !it->second.empty()) {
        MLMultiArray array = std::move(it->second.back());
        // Popping keeps the array out of the pool while it is in use. An emptied list keeps its
        // key, which still counts when returnArray divides the limit.
        it->second.pop_back();
        return array;
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const MLMultiArray& array) {
    if (array.isNull()) return;
    std::lock_guard lock(mutex_);
    CacheKey key{array.shape(), array.dataType()};
    const std::size_t keys = cache_.size();
    auto it = cache_.find(key);
    const std::size_t held = it == cache_.end() ? 0 : it->second.size();
    // The limit is shared out by integer division: with a maximum of 100 and 3 keys, each list
    // takes up to 33 arrays. Above 100 keys it is 0 and the array is dropped.
    const std::size_t limit = keys > 1 ? static_cast<std::size_t>(maxCacheSize_) / keys : static_cast<std::size_t>(maxCacheSize_);
    if (held >= limit) return;
    // Zero everything the strides address (padding included), whatever the element type.
    std::memset(array.dataPointer(), 0,
                static_cast<std::size_t>(array.addressedExtent()) * ANEMemoryUtils::getElementSize(array.dataType()));
    cache_[key].push_back(array);
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>>& shapes) {
    if (shapes.empty()) return;
    std::lock_guard lock(mutex_);
    // With a maximum of 100, 8 shapes give 12, capped to 5 each, and 40 shapes give 2 each.
    const std::size_t perShape = std::min<std::size_t>(static_cast<std::size_t>(maxCacheSize_) / shapes.size(), 5);
    for (const auto& [shape, dataType] : shapes) {
        // Built aside first, so a failed allocation leaves the list already stored under this key
        // untouched.
        std::vector<MLMultiArray> arrays;
        try {
            for (std::size_t k = 0; k < perShape; ++k) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (const std::exception&) {
            continue; // nothing stored for this shape
        }
        cache_[CacheKey{shape, dataType}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::idleCount(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    return it == cache_.end() ? 0 : it->second.size();
}

MLArrayCache& sharedMLArrayCache() {
    // Never destroyed: arrays may still be returned while the process ends.
    static MLArrayCache* cache = new MLArrayCache(100);
    return *cache;
}

} // namespace kelvane
