#pragma once
// Counting of the allocations a host-time benchmark makes outside the models' predictions.
// Replaces the program's operator new and aligned_alloc (which backs multi-arrays), so a
// program includes it in exactly one source file.
#include "platform/ml/MLModel.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);

namespace hostalloc {

// Depth of model predictions running; allocations are counted only outside them.
inline std::atomic<int> predicting{0};
inline std::atomic<std::uint64_t> hostAllocations{0};
inline std::atomic<std::uint64_t> hostBytes{0};
inline std::atomic<std::uint64_t> largestHostAllocation{0};
// Allocations outside predictions of at least `largeAllocationBytes` bytes.
inline std::atomic<std::uint64_t> largeAllocationBytes{UINT64_MAX};
inline std::atomic<std::uint64_t> largeHostAllocations{0};

inline void note(std::size_t size) {
    if (predicting.load(std::memory_order_relaxed) > 0) return;
    hostAllocations.fetch_add(1, std::memory_order_relaxed);
    hostBytes.fetch_add(size, std::memory_order_relaxed);
    if (size >= largeAllocationBytes.load(std::memory_order_relaxed)) largeHostAllocations.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t largest = largestHostAllocation.load(std::memory_order_relaxed);
    while (size > largest && !largestHostAllocation.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
    }
}

inline void* counted(std::size_t size, std::size_t alignment = 0) {
    note(size);
    void* p = alignment ? __libc_memalign(alignment, std::max<std::size_t>(size, 1)) : std::malloc(std::max<std::size_t>(size, 1));
    if (!p) throw std::bad_alloc();
    return p;
}

} // namespace hostalloc

// Multi-arrays take their storage here.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    hostalloc::note(size);
    return __libc_memalign(alignment, size);
}

void* operator new(std::size_t size) { return hostalloc::counted(size); }
void* operator new[](std::size_t size) { return hostalloc::counted(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return hostalloc::counted(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return hostalloc::counted(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace hostalloc {

// The model itself, with its allocations left out of the host's count.
inline std::shared_ptr<const tolvek::ml::MLModel> uncounted(const std::shared_ptr<const tolvek::ml::MLModel>& inner) {
    return tolvek::ml::MLModel::scripted(
        inner->modelDescription(),
        [inner](const tolvek::ml::MLFeatureProvider& input, tolvek::ml::MLState*) -> std::shared_ptr<tolvek::ml::MLFeatureProvider> {
            predicting.fetch_add(1);
            struct Leave {
                ~Leave() { predicting.fetch_sub(1); }
            } leave;
            return inner->prediction(input);
        });
}

} // namespace hostalloc
