#include "platform/ml/LargePages.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolvek::ml {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Whether any page of [p, p + bytes) is still mapped in this process.
bool mapped(const void* p, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(p) / page * page;
    for (std::uintptr_t at = begin; at < reinterpret_cast<std::uintptr_t>(p) + bytes; at += page) {
        unsigned char resident = 0;
        if (::mincore(reinterpret_cast<void*>(at), page, &resident) == 0) return true;
    }
    return false;
}

bool zeroed(const std::uint8_t* p, std::size_t bytes) {
    return std::all_of(p, p + bytes, [](std::uint8_t b) { return b == 0; });
}

TEST(LargePages, OwnBlocksStartOnAHugePageAndGoBackWhole) {
    for (std::size_t bytes : {std::size_t{1}, std::size_t{4097}, kLargeBlock, kLargeBlock * 3 + 12345}) {
        SCOPED_TRACE(bytes);
        auto* block = static_cast<std::uint8_t*>(mapLargeBlock(bytes));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kHugePage, 0u);
        EXPECT_TRUE(zeroed(block, bytes));
        block[0] = 1;
        block[bytes - 1] = 2;
        releaseLargeBlock(block, bytes);
        EXPECT_FALSE(mapped(block, bytes));
    }
}

TEST(LargePages, PackedWeightBlocksAreAlignedZeroedApartAndFreedWithTheirLastBlock) {
    // Sizes of a layer's weights and odd ones; those of 2 MB and more get mappings of their own.
    const std::vector<std::size_t> sizes{
        std::size_t{1} << 20, 100, std::size_t{4} << 20, 65, std::size_t{3} << 20, std::size_t{8} << 20, std::size_t{9} << 20};
    std::vector<std::shared_ptr<std::uint8_t>> blocks;
    for (std::size_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        auto block = packedWeightMemory(bytes);
        ASSERT_TRUE(block);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % 64, 0u);
        EXPECT_TRUE(zeroed(block.get(), bytes));
        std::fill(block.get(), block.get() + bytes, static_cast<std::uint8_t>(blocks.size() + 1));
        blocks.push_back(std::move(block));
    }
    // Writing every block left every other block as it was written.
    for (std::size_t i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(std::all_of(blocks[i].get(), blocks[i].get() + sizes[i], [&](std::uint8_t b) { return b == i + 1; }))
            << "block " << i;
    const std::uint8_t* first = blocks[0].get();
    const std::uint8_t* large = blocks.back().get();
    // A region stays while any block carved from it lives.
    blocks.erase(blocks.begin());
    EXPECT_TRUE(mapped(first, sizes[0]));
    blocks.clear();
    EXPECT_FALSE(mapped(first, sizes[0]));
    EXPECT_FALSE(mapped(large, sizes.back()));
}

} // namespace
} // namespace tolvek::ml
