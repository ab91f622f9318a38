#pragma once

#include <cstddef>
#include <vector>

namespace tolvek::media {

// 32-bit float samples, one contiguous run per channel (non-interleaved), with a capacity
// and the number of valid frames. Audio travels through the engine in these.
class PcmBuffer {
public:
    PcmBuffer(double sampleRate, unsigned channelCount, std::size_t frameCapacity);

    double sampleRate() const { return sampleRate_; }
    unsigned channelCount() const { return channelCount_; }
    std::size_t frameCapacity() const { return frameCapacity_; }
    std::size_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::size_t frames);

    // The samples of one channel; null when the channel does not exist.
    float* channel(unsigned index);
    const float* channel(unsigned index) const;

    // Grows the capacity to at least `frames`, keeping the valid frames. Never shrinks.
    void reserveFrames(std::size_t frames);

private:
    double sampleRate_;
    unsigned channelCount_;
    std::size_t frameCapacity_;
    std::size_t frameLength_ = 0;
    std::vector<float> samples_; // channel-major: channel c starts at c * frameCapacity_
};

} // namespace tolvek::media
