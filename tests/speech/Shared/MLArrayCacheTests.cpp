/*
 * Tests the shared MLArrayCache, which keeps idle arrays under a key of shape and data type.
 * Arrays go out through getArray() and come back through returnArray(), and idleCount() shows what
 * is held in between.
 */
#include "speech/Shared/MLArrayCache.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using Type = MLMultiArrayDataType;

class MLArrayCacheTest : public ::testing::Test {
protected:
    // The cache is shared by the whole process, so arrays left by another test would alter the
    // counts.
    void SetUp() override { sharedMLArrayCache().clear(); }
    void TearDown() override { sharedMLArrayCache().clear(); }
    MLArrayCache& cache = sharedMLArrayCache();
};

TEST_F(MLArrayCacheTest, PrewarmSharesTheCapacityAmongShapes) {
    EXPECT_EQ(cache.maxCacheSize(), 100);
    cache.prewarm({{{1, 240000}, Type::float32}, {{1}, Type::int32}, {{2, 1, 640}, Type::float32}});
    // An even share would be 100 / 3 = 33, but prewarming stops at 5 for each shape.
    EXPECT_EQ(cache.idleCount({1, 240000}, Type::float32), 5u);
    EXPECT_EQ(cache.idleCount({2, 1, 640}, Type::float32), 5u);
    // 100 / 30 gives 3 each; with 101 shapes the division gives 0 and nothing is made.
    for (auto [count, each] : std::vector<std::pair<int, std::size_t>>{{30, 3}, {101, 0}}) {
        cache.clear();
        std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> shapes;
        for (int k = 0; k < count; ++k) shapes.push_back({{1, k + 1}, Type::float32});
        cache.prewarm(shapes);
        EXPECT_EQ(cache.idleCount({1, 1}, Type::float32), each);
        EXPECT_EQ(cache.idleCount({1, count}, Type::float32), each);
    }
}

TEST_F(MLArrayCacheTest, ReturnedArraysComeBackZeroedLastInFirstOut) {
    MLMultiArray a = cache.getArray({2, 3}, Type::float32);
    MLMultiArray b = cache.getArray({2, 3}, Type::float32);
    EXPECT_FALSE(a.isSameObject(b));
    // Leaves a mark that must be gone when the array is handed out again.
    a.set(4, 8.0);
    cache.returnArray(a);
    cache.returnArray(b);
    EXPECT_TRUE(cache.getArray({2, 3}, Type::float32).isSameObject(b));
    MLMultiArray again = cache.getArray({2, 3}, Type::float32);
    EXPECT_TRUE(again.isSameObject(a));
    EXPECT_EQ(again[4], 0.0);
    // An empty list makes a new array rather than failing.
    EXPECT_EQ(cache.idleCount({2, 3}, Type::float32), 0u);
    EXPECT_EQ(cache.getArray({2, 3}, Type::float32).shape(), (std::vector<std::int64_t>{2, 3}));
}

// The limit of 100 is split among the keys in use: 100 / 2 = 50.
TEST_F(MLArrayCacheTest, EachOfTwoKeysKeepsFiftyArrays) {
    cache.returnArray(cache.getArray({1}, Type::int32)); // a second key
    // These arrays were not made by the cache, yet it takes them in.
    for (int k = 0; k < 50; ++k) cache.returnArray(MLMultiArray({4}, Type::float32));
    EXPECT_EQ(cache.idleCount({4}, Type::float32), 50u);
    MLMultiArray dropped({4}, Type::float32);
    dropped.set(0, 5.0);
    cache.returnArray(dropped);
    EXPECT_EQ(cache.idleCount({4}, Type::float32), 50u);
    EXPECT_EQ(dropped[0], 5.0) << "a dropped array is not zeroed";
}

} // namespace
} // namespace kelvane
