#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvek::ml {

// Memory straight from the kernel whose 2 MB-aligned stretches are backed by huge pages where
// the system grants them on request (transparent huge pages in "madvise" mode). The first
// touch of a page is what a fresh block costs: on a virtual machine that keeps shadow page
// tables each 4 kB page touched for the first time leaves the guest (tens of microseconds on
// a busy host), which made touching a model's packed weights or a large activation for the
// first time cost several times the work done on them. One huge page is one such touch for
// 512 small ones. Blocks are zeroed and 64-byte aligned.

// Blocks this large and larger are worth a mapping of their own.
inline constexpr std::size_t kLargeBlock = std::size_t{2} << 20;

// A mapping of its own of `bytes` (rounded up to whole pages), 2 MB aligned; nullptr when
// the system has no memory left. Give it back with `releaseLargeBlock` and the same size.
void* mapLargeBlock(std::size_t bytes);
void releaseLargeBlock(void* block, std::size_t bytes);

// Memory for a model's packed weights, which live as long as the model: a block of
// kLargeBlock and more is a mapping of its own; smaller ones (a layer's many 1 MB weights
// would each fall short of a huge page) are carved in order from shared regions of huge
// pages, and a region goes back to the system with the last block carved from it. Throws
// MLModelError when the system has no memory left.
std::shared_ptr<std::uint8_t> packedWeightMemory(std::size_t bytes);

} // namespace tolvek::ml
