#pragma once

#include "platform/ml/MilProgram.h"
#include "platform/ml/Tensor.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

namespace tolvek::ml {

// A constant exactly as the weight file stores it: declared element type and shape, and its
// bytes inside the read-only mapping of the file. `owner` keeps the mapping alive, so a view
// can never point into memory that was unmapped.
struct StoredBlob {
    mil::ScalarType type = mil::ScalarType::fp32;
    std::vector<std::int64_t> shape;
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    std::shared_ptr<const void> owner;
    bool mapped = false; // a view of the mapping (else a copy of a small constant)
};

// Reads constant tensors out of a bundle's weight file, which is mapped read-only once.
// The mapping lives as long as any view of it (the model's weights); the file itself only
// while the program is built.
// Every record is checked before its data is used: sentinel, blob type against the declared
// element type, size against the declared shape, that record and data lie inside the file,
// and that they do not overlap another record a program refers to.
class WeightFile {
public:
    // No file: every blob reference fails with a clear message.
    WeightFile() = default;
    explicit WeightFile(const std::filesystem::path& path);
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

    int fd_ = -1; // open while the program is built
    std::shared_ptr<const void> mapping_;
    const std::uint8_t* base_ = nullptr;
    std::uint64_t size_ = 0;
    // Byte ranges [record, end of data) handed out so far, by record offset.
    mutable std::map<std::uint64_t, std::uint64_t> claimed_;
};

// Expands stored values of any weight-file element type into an interpreter tensor (32-bit
// floats for float types, 32-bit integers otherwise; throws for a uint32 above INT32_MAX).
rt::Tensor expandStored(const StoredBlob& blob);

// Lets the kernel drop the pages of a mapped range from this process's resident set once
// their contents have been repacked; they are read again from the file if touched later.
void releaseMappedPages(const void* data, std::size_t bytes);

// Checks a weight file's header and every record it can reach by walking the records in
// order; throws MLModelError describing the first fault. (Used by the fuzz target.)
void validateWeightData(const std::uint8_t* data, std::size_t size);

} // namespace tolvek::ml
