#pragma once

#include "platform/io/RegularFile.h"
#include "platform/ml/MilProgram.h"
#include "platform/ml/Tensor.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

namespace tolvek::ml {

class PackedWeightCache;

// A weight file mapped read-only, with the open file behind it. Weights are packed from bytes
// read out of the file rather than through the mapping: the kernel copies them from its page
// cache, and this process never takes the mapped pages in (on a virtual machine with shadow
// page tables the first touch of every mapped page is an exit to the host).
class WeightMapping {
public:
    // Takes over the descriptor and the mapping.
    WeightMapping(int fd, const std::uint8_t* base, std::size_t size);
    ~WeightMapping();
    WeightMapping(const WeightMapping&) = delete;
    WeightMapping& operator=(const WeightMapping&) = delete;

    const std::uint8_t* base() const { return base_; }
    std::size_t size() const { return size_; }
    // Reads the mapped bytes [data, data + bytes) out of the file into `destination`; throws
    // MLModelError when they lie outside the mapping or the file no longer holds them.
    void copy(const std::uint8_t* data, std::size_t bytes, std::uint8_t* destination) const;
    // The weights of this file packed before, shared by the products of its weights.
    PackedWeightCache& packedCache() const { return *packedCache_; }

private:
    int fd_;
    const std::uint8_t* base_;
    std::size_t size_;
    std::unique_ptr<PackedWeightCache> packedCache_;
};

// A constant exactly as the weight file stores it: declared element type and shape, and its
// bytes inside the read-only mapping of the file. `owner` keeps the mapping alive, so a view
// can never point into memory that was unmapped.
struct StoredBlob {
    mil::ScalarType type = mil::ScalarType::fp32;
    std::vector<std::int64_t> shape;
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    std::shared_ptr<const void> owner;
    const WeightMapping* mapping = nullptr; // the mapping `data` lies in (else a copy of a small constant)
};

// Reads constant tensors out of a bundle's weight file, which is mapped read-only once.
// The mapping and the open file live as long as any view of the mapping (the model's
// weights).
// Every record is checked before its data is used: sentinel, blob type against the declared
// element type, size against the declared shape, that record and data lie inside the file,
// and that they do not overlap another record a program refers to.
class WeightFile {
public:
    // No file: every blob reference fails with a clear message.
    WeightFile() = default;
    // `options` asks more of the file than being a regular one (a bundle of the model cache:
    // no link, this user's own).
    explicit WeightFile(const std::filesystem::path& path, const io::RegularFileOptions& options = {});
    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    // The stored bytes a BLOBFILE literal names, without copying them (constants of at most
    // kSmallBlob bytes are read into memory of their own).
    StoredBlob view(const mil::Literal& literal) const;
    static constexpr std::size_t kSmallBlob = 64 * 1024;
    // The same as an interpreter tensor: 32-bit floats and integers are views of the
    // mapping; other types are expanded to them.
    rt::Tensor load(const mil::Literal& literal) const;

private:
    void read(std::uint64_t offset, std::size_t bytes, std::uint8_t* destination) const;

    int fd_ = -1; // owned by the mapping once there is one
    std::shared_ptr<const WeightMapping> mapping_;
    const std::uint8_t* base_ = nullptr;
    std::uint64_t size_ = 0;
    // Byte ranges [record, end of data) handed out so far, by record offset.
    mutable std::map<std::uint64_t, std::uint64_t> claimed_;
};

// Expands stored values of any weight-file element type into an interpreter tensor (32-bit
// floats for float types, 32-bit integers otherwise; throws for a uint32 above INT32_MAX).
rt::Tensor expandStored(const StoredBlob& blob);

// Checks a weight file's header and every record it can reach by walking the records in
// order; throws MLModelError describing the first fault. (Used by the fuzz target.)
void validateWeightData(const std::uint8_t* data, std::size_t size);

} // namespace tolvek::ml
