#pragma once

#include "speech/Shared/AudioFormat.h"

#include <cstddef>
#include <vector>

namespace kelvane {

// A buffer of PCM audio in one AudioFormat: a capacity in frames and the number of valid
// frames. Non-interleaved formats hold one run of samples per channel, interleaved ones a
// single run of whole frames.
class AudioPCMBuffer {
public:
    AudioPCMBuffer(const AudioFormat& format, std::size_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::size_t frameCapacity() const { return frameCapacity_; }
    std::size_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::size_t frames);

    // The samples of channel `c` of a 32-bit float, non-interleaved buffer; null for any
    // other format or a channel that does not exist.
    float* floatChannelData(unsigned c);
    const float* floatChannelData(unsigned c) const;

    // The raw bytes of buffer `index` (a channel, or all channels when interleaved).
    std::size_t bufferCount() const { return format_.interleaved ? 1 : format_.channelCount; }
    void* data(std::size_t index);
    const void* data(std::size_t index) const;
    std::size_t bytesPerFrameOfBuffer() const;

    // Sample `frame` of channel `c` as a float (integers scaled so full scale is 1.0).
    float sampleAsFloat(unsigned c, std::size_t frame) const;

private:
    AudioFormat format_;
    std::size_t frameCapacity_;
    std::size_t frameLength_ = 0;
    std::vector<std::vector<unsigned char>> storage_;
};

} // namespace kelvane
