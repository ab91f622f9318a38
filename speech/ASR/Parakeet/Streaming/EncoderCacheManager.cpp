/*
 * Creates the zero-filled cache arrays an encoder starts from and picks their successors out of an
 * encoder's output by feature name. A CacheConfig supplies the three shapes; validate checks them,
 * and createInitialCaches allocates from them without running that check itself. Extraction does
 * not compare what it finds with the configured shapes.
 */
#include "speech/ASR/Parakeet/Streaming/EncoderCacheManager.h"

#include "platform/text/ConfigText.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataJson.h"

namespace kelvane {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// A feature that is absent gives nullopt instead of an error.
std::optional<MLMultiArray> arrayOf(const tolvek::ml::MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    return value ? value->multiArrayValue() : std::nullopt;
}

} // namespace

// Checks channel, time and length in that order and throws at the first bad shape, naming the
// field, for example "CacheConfig.timeShape". A shape of {17, 1, 70, 512} needs 609280 * 4 =
// 2437120 bytes and passes, while a zero dimension is refused.
void EncoderCacheManager::CacheConfig::validate() const {
    const struct {
        const char* name;
        const std::vector<std::int64_t>& shape;
    } shapes[] = {{"channelShape", channelShape}, {"timeShape", timeShape}, {"lenShape", lenShape}};
    // Both element types take four bytes.
    for (const auto& [name, shape] : shapes)
        if (!nemotron_metadata::float32Bytes(shape))
            throw ASRError::processingFailed(tolvek::text::ruleText(std::string("CacheConfig.") + name,
                                                                    "dimensions of at least 1 whose byte count fits 64 bits", shape));
}

std::string EncoderCacheManager::CacheConfig::description() const {
    return tolvek::text::ConfigText("CacheConfig")
        .field("channelShape", channelShape)
        .field("timeShape", timeShape)
        .field("lenShape", lenShape)
        .str();
}

MLMultiArray EncoderCacheManager::createZeroArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
    // New arrays start zero-filled; a second pass would only write the zeros again.
    return MLMultiArray(shape, dataType);
}

// The length array alone is int32; the other two are float32. If an allocation throws, the arrays
// already made are released and the caller receives nothing.
EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    MLMultiArray channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
    MLMultiArray time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
    MLMultiArray len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
    return {std::move(channel), std::move(time), std::move(len)};
}

// The three lookups are independent, so one missing output leaves its own entry empty without
// affecting the others, and the caller decides what an empty entry means.
EncoderCacheManager::ExtractedCaches EncoderCacheManager::extractCachesFromOutput(const tolvek::ml::MLFeatureProvider& output,
                                                                                  const std::string& channelKey,
                                                                                  const std::string& timeKey,
                                                                                  const std::string& lenKey) {
    return {arrayOf(output, channelKey), arrayOf(output, timeKey), arrayOf(output, lenKey)};
}

} // namespace kelvane
