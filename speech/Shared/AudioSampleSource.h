#pragma once

#include <cstdint>

namespace kelvane {

// Samples a long-recording engine reads in windows instead of holding the recording whole.
// Implementations are immutable; several threads may read one source at once.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual std::int64_t sampleCount() const = 0;

    // Copies min(count, sampleCount - offset) samples starting at `offset` to
    // destination[0...]. Nothing happens for count <= 0 or an offset at or past the end;
    // a negative offset reads from sample 0 (the count is not shortened for it). The
    // destination positions after the copied samples are left as they were.
    virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;

protected:
    // The copy rule shared by the implementations, over `total` samples at `samples`.
    static void copyWindow(const float* samples, std::int64_t total, float* destination, std::int64_t offset, std::int64_t count);
};

} // namespace kelvane
