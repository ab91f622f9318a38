/*
 * Serves audio samples from a vector that is moved in once and never changed afterwards, so copies
 * of a source can share it without locking.
 */
#pragma once

#include "speech/Shared/AudioSampleSource.h"

#include <memory>
#include <vector>

namespace kelvane {

// A sample source over an array in memory; copies share the array.
class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples)
        : samples_(std::make_shared<const std::vector<float>>(std::move(samples))) {}

    // The reference stays valid while at least one copy of this source lives, since each copy
    // holds the array.
    const std::vector<float>& samples() const { return *samples_; }

    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_->size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        copyWindow(samples_->data(), sampleCount(), destination, offset, count);
    }

private:
    std::shared_ptr<const std::vector<float>> samples_;
};

} // namespace kelvane
