#pragma once

#include "speech/Shared/AudioSampleSource.h"

#include <span>

namespace kelvane {

// A sample source over samples the caller keeps alive for as long as the source is used:
// a transcription reads the caller's buffer in place instead of copying a long recording.
class SampleSpanSource final : public AudioSampleSource {
public:
    explicit SampleSpanSource(std::span<const float> samples) : samples_(samples) {}

    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        copyWindow(samples_.data(), sampleCount(), destination, offset, count);
    }

private:
    std::span<const float> samples_;
};

} // namespace kelvane
