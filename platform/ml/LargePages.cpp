#include "platform/ml/LargePages.h"

#include "platform/ml/MLModelError.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace tolvek::ml {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSmallPage = 4096;
constexpr std::size_t kRegion = std::size_t{32} << 20; // shared by the smaller packed weights

std::size_t wholePages(std::size_t bytes) { return (std::max<std::size_t>(bytes, 1) + kSmallPage - 1) / kSmallPage * kSmallPage; }

// Carved blocks keep their region alive through the shared pointer's control block.
struct Region {
    std::uint8_t* base = nullptr;
    std::size_t size = 0, used = 0;
    ~Region() { releaseLargeBlock(base, size); }
};

[[noreturn]] void outOfMemory(std::size_t bytes) {
    throw MLModelError(MLModelError::Code::predictionFailed,
                       "out of memory for " + std::to_string(bytes) + " bytes of packed weights");
}

std::shared_ptr<Region> newRegion(std::size_t bytes) {
    auto region = std::make_shared<Region>();
    region->base = static_cast<std::uint8_t*>(mapLargeBlock(bytes));
    if (!region->base) outOfMemory(bytes);
    region->size = bytes;
    return region;
}

} // namespace

void* mapLargeBlock(std::size_t bytes) {
    const std::size_t length = wholePages(bytes);
    // Over-map by a huge page and trim both ends so the block starts on a huge-page boundary.
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::size_t tail = start + length + kHugePage - (aligned + length);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    // Only advice: without huge pages the block is still good memory.
    if (length >= kHugePage) ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void releaseLargeBlock(void* block, std::size_t bytes) {
    if (block) ::munmap(block, wholePages(bytes));
}

std::shared_ptr<std::uint8_t> packedWeightMemory(std::size_t bytes) {
    const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    if (rounded >= kLargeBlock) {
        auto region = newRegion(rounded);
        return {region, region->base};
    }
    static std::mutex mutex;
    static std::weak_ptr<Region> current; // a region nobody holds any more is gone
    std::lock_guard lock(mutex);
    auto region = current.lock();
    if (!region || region->size - region->used < rounded) {
        region = newRegion(kRegion);
        current = region;
    }
    std::uint8_t* block = region->base + region->used;
    region->used += rounded;
    return {std::move(region), block};
}

} // namespace tolvek::ml
