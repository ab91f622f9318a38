/*
 * Stores PCM samples as raw bytes, in one vector per channel or a single one for interleaved data.
 * The constructor sizes and zeroes the storage, and no method resizes it later, so pointers from
 * data() and floatChannelData() survive further calls. The frame length starts at 0 and only marks
 * how many frames are valid; writers fill the samples, then set it.
 */
#include "speech/Shared/AudioPCMBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kelvane {

AudioPCMBuffer::AudioPCMBuffer(const AudioFormat& format, std::size_t frameCapacity) : format_(format), frameCapacity_(frameCapacity) {
    storage_.resize(bufferCount());
    for (auto& bytes : storage_) bytes.assign(frameCapacity * bytesPerFrameOfBuffer(), 0);
}

void AudioPCMBuffer::setFrameLength(std::size_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

// Two-channel Int16 takes 4 bytes per frame interleaved, but 2 in each buffer when not.
std::size_t AudioPCMBuffer::bytesPerFrameOfBuffer() const {
    return format_.bytesPerSample() * (format_.interleaved ? format_.channelCount : 1);
}

float* AudioPCMBuffer::floatChannelData(unsigned c) {
    return const_cast<float*>(static_cast<const AudioPCMBuffer*>(this)->floatChannelData(c));
}

const float* AudioPCMBuffer::floatChannelData(unsigned c) const {
    if (format_.commonFormat != AudioCommonFormat::pcmFormatFloat32 || format_.interleaved) return nullptr;
    if (c >= format_.channelCount) return nullptr;
    return reinterpret_cast<const float*>(storage_[c].data());
}

void* AudioPCMBuffer::data(std::size_t index) { return index < storage_.size() ? storage_[index].data() : nullptr; }

const void* AudioPCMBuffer::data(std::size_t index) const { return index < storage_.size() ? storage_[index].data() : nullptr; }

// Both arguments must be in range, as they go straight into the address. In interleaved stereo,
// frame 3 of channel 1 is sample 3 * 2 + 1 = 7.
float AudioPCMBuffer::sampleAsFloat(unsigned c, std::size_t frame) const {
    const std::size_t buffer = format_.interleaved ? 0 : c;
    const std::size_t sampleIndex = format_.interleaved ? frame * format_.channelCount + c : frame;
    const unsigned char* p = storage_[buffer].data() + sampleIndex * format_.bytesPerSample();
    switch (format_.commonFormat) {
    case AudioCommonFormat::pcmFormatFloat32: {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case AudioCommonFormat::pcmFormatFloat64: {
        double v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<float>(v);
    }
    case AudioCommonFormat::pcmFormatInt16: {
        std::int16_t v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<float>(v) / 32768.0f;
    }
    case AudioCommonFormat::pcmFormatInt32: {
        std::int32_t v;
        std::memcpy(&v, p, sizeof v);
        // The division is done in double because a float cannot hold all 32-bit integers exactly;
        // rounding is left to the final cast.
        return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    }
    return 0;
}

} // namespace kelvane
