#pragma once

#include "platform/ml/MilProgram.h"
#include "platform/ml/Tensor.h"

#include <cstdint>
#include <filesystem>

namespace tolvek::ml {

// Reads constant tensors out of a bundle's weight file. Every record is checked before its
// data is read: sentinel, blob type against the declared element type, size against the
// declared shape, and that record and data lie inside the file.
class WeightFile {
public:
    // No file: every blob reference fails with a clear message.
    WeightFile() = default;
    explicit WeightFile(const std::filesystem::path& path);
    ~WeightFile();
    WeightFile(const WeightFile&) = delete;
    WeightFile& operator=(const WeightFile&) = delete;

    // The tensor a BLOBFILE literal names, expanded to the interpreter's types.
    rt::Tensor load(const mil::Literal& literal) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint32_t blobCount_ = 0;
};

// Checks a weight file's header and every record it can reach by walking the records in
// order; throws MLModelError describing the first fault. (Used by the fuzz target.)
void validateWeightData(const std::uint8_t* data, std::size_t size);

} // namespace tolvek::ml
