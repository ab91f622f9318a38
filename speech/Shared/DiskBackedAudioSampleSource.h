#pragma once

#include "speech/Shared/AudioSampleSource.h"

#include <cstddef>
#include <memory>
#include <string>

namespace kelvane {

// A sample source over a temporary file of raw samples (32-bit floats, native byte order,
// no header) mapped into memory. Copies share the mapping. The owner deletes the file with
// cleanup() when done; the mapping stays readable until the last copy is gone.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    static constexpr std::int64_t floatStride = 4; // bytes per sample

    // Maps the file at `path` read-only. Throws std::system_error when it cannot.
    explicit DiskBackedAudioSampleSource(const std::string& path);

    const std::string& fileURL() const { return fileURL_; }
    // The mapped bytes; null for an empty file.
    const std::byte* mappedData() const;
    std::size_t mappedByteCount() const;

    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;

    // Deletes the file; any error (the file already gone) is ignored.
    void cleanup() const;

private:
    struct Mapping;
    std::shared_ptr<const Mapping> mappedData_;
    std::string fileURL_;
    std::int64_t sampleCount_ = 0;
};

} // namespace kelvane
