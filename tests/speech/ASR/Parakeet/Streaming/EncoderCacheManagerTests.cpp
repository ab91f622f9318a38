/*
 * Checks how the streaming encoder's caches are made as zeros from three shapes, how impossible
 * shapes are refused, and how caches are picked out of a model output by name. The channel and
 * time caches are float32 while the length is int32, and the tests pin that difference. Extraction
 * reports each cache as its own optional, so a missing one does not hide the others. No state
 * passes from one test to the next.
 */
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EncoderCacheManager.h"
#include "tests/support/ConfigRules.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

TEST(EncoderCacheManager, InitialCachesAreZeroArraysOfTheConfiguredShapesAndTypes) {
    const auto caches = EncoderCacheManager::createInitialCaches({{1, 24, 70, 1024}, {1, 24, 1024, 8}, {1}});
    // The counts are the plain products of the shapes: 1 * 24 * 70 * 1024 = 1720320 and 1 * 24 *
    // 1024 * 8 = 196608.
    EXPECT_EQ(caches.channel.count(), 1720320);
    EXPECT_EQ(caches.time.count(), 196608);
    EXPECT_EQ(caches.len.count(), 1);
    EXPECT_EQ(caches.channel.dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.time.dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.len.dataType(), MLMultiArrayDataType::int32);
    for (const auto& array : {caches.channel, caches.time}) {
        const auto values = array.toFloats();
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; }));
    }
    EXPECT_EQ(caches.len.toInt32s(), std::vector<std::int32_t>{0});
    // A negative dimension in one shape is enough to refuse the whole set; the exact exception
    // type is left open here.
    EXPECT_THROW(EncoderCacheManager::createInitialCaches({{1, 2}, {-1, 3}, {1}}), std::exception);
    EXPECT_EQ(EncoderCacheManager::createZeroArray({2, 3}, MLMultiArrayDataType::float16).dataType(), MLMultiArrayDataType::float16);
}

TEST(EncoderCacheManager, CacheConfigValidateNamesAShapeNoCacheCanHave) {
    using Config = EncoderCacheManager::CacheConfig;
    tolvek::testing::expectRules<ASRError>(Config{}, std::vector<tolvek::testing::ConfigRule<Config>>{
                                                         {"CacheConfig.channelShape",
                                                          [](auto& c) {
                                                              c.channelShape = {1, 0, 70};
                                                          }},
                                                         {"CacheConfig.timeShape",
                                                          [](auto& c) {
                                                              c.timeShape = {-1, 3};
                                                          }},
                                                         {"CacheConfig.timeShape",
                                                          [](auto& c) {
                                                              // Both dimensions are positive and their product,
                                                              // 2^62, still fits a signed 64-bit count, but at 4
                                                              // bytes per float32 the array would need 2^64 bytes.
                                                              // A check of the signs alone would let it through.
                                                              c.timeShape = {1LL << 31, 1LL << 31};
                                                          }},
                                                         {"CacheConfig.lenShape", [](auto& c) { c.lenShape = {}; }},
                                                     });
    EXPECT_EQ(Config{}.description(), "CacheConfig(channelShape=[1, 24, 70, 1024], timeShape=[1, 24, 1024, 8], lenShape=[1])");
}

TEST(EncoderCacheManager, ExtractsOnlyTheOutputsThatHoldArrays) {
    const MLMultiArray channel({1, 2}, MLMultiArrayDataType::float32);
    const MLDictionaryFeatureProvider output(std::map<std::string, MLFeatureValue>{
        {"cache_channel_out", MLFeatureValue(channel)},
        {"cache_len_out", MLFeatureValue::int64(3)},
    });
    const auto caches = EncoderCacheManager::extractCachesFromOutput(output, "cache_channel_out", "cache_time_out", "cache_len_out");
    ASSERT_TRUE(caches.channel.has_value());
    // Identity is checked, not equal contents: the returned cache must be the very array the
    // output holds.
    EXPECT_TRUE(caches.channel->isSameObject(channel));
    // No output is named cache_time_out, which gives an empty optional and not an exception.
    EXPECT_FALSE(caches.time.has_value());
    EXPECT_FALSE(caches.len.has_value()) << "a value that is not a multi-array counts as missing";
}

} // namespace
} // namespace kelvane
