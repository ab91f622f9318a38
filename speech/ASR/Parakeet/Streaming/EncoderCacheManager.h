#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// The start caches of the cache-aware streaming encoders, which take the previous chunk's
// state as three tensors and return updated ones:
//
//   channel cache  float32, e.g. [17, 1, 70, 512] (end of utterance) or [1, 24, 70, 1024]
//   time cache     float32, e.g. [17, 1, 512, 8] or [1, 24, 1024, 8]
//   length         int32,   e.g. [1]
//
// Recognizers never change these arrays in place: every chunk's outputs replace them, so
// keeping the previous references is all it takes to undo a chunk.
class EncoderCacheManager {
public:
    EncoderCacheManager() = delete;

    // The defaults are the 2240 ms Nemotron model's caches.
    struct CacheConfig {
        std::vector<std::int64_t> channelShape{1, 24, 70, 1024}; // float32 channel cache
        std::vector<std::int64_t> timeShape{1, 24, 1024, 8};     // float32 time cache
        std::vector<std::int64_t> lenShape{1};                   // int32 cache length

        // Throws ASRError::processingFailed naming the first shape no cache can have: one
        // without dimensions, with a dimension below 1, or whose byte count leaves 64 bits.
        void validate() const;
        // One line for logs.
        std::string description() const;
    };

    struct Caches {
        tolvek::ml::MLMultiArray channel;
        tolvek::ml::MLMultiArray time;
        tolvek::ml::MLMultiArray len;
    };

    struct ExtractedCaches {
        std::optional<tolvek::ml::MLMultiArray> channel;
        std::optional<tolvek::ml::MLMultiArray> time;
        std::optional<tolvek::ml::MLMultiArray> len;
    };

    // A new all-zero array. Throws MLModelError for a shape that cannot be allocated.
    static tolvek::ml::MLMultiArray createZeroArray(const std::vector<std::int64_t>& shape, tolvek::ml::MLMultiArrayDataType dataType);

    // Zero caches of the configured shapes (channel and time float32, length int32), made in
    // that order; when one cannot be made, the error is thrown and nothing is kept. Callers
    // that start from a non-zero length write it afterwards.
    static Caches createInitialCaches(const CacheConfig& config);

    // The multi-arrays of the three named outputs; each is nothing when the output is absent
    // or holds no multi-array.
    static ExtractedCaches extractCachesFromOutput(const tolvek::ml::MLFeatureProvider& output, const std::string& channelKey,
                                                   const std::string& timeKey, const std::string& lenKey);
};

} // namespace kelvane
