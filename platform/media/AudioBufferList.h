#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvek::media {

// How a device lays out the samples it hands over in one I/O cycle.
enum class SampleFormat { float32, int16, int32 };

struct StreamFormat {
    double sampleRate = 0; // frames per second
    unsigned channelsPerFrame = 0;
    SampleFormat sampleFormat = SampleFormat::float32; // native byte order, signed integers
    bool interleaved = true;                           // false: one buffer per channel

    unsigned bitsPerChannel() const;
    // The layout as format flags in the usual device-world encoding (float 1, signed
    // integer 4, packed 8, non-interleaved 32), for messages about a refused format.
    std::uint32_t formatFlags() const;
};

// One buffer of a cycle: `channelCount` interleaved channels in `byteSize` bytes.
struct AudioBuffer {
    unsigned channelCount = 0;
    std::size_t byteSize = 0;
    const void* data = nullptr;
};

// The buffers of one I/O cycle, in device order. An interleaved source occupies one
// buffer, a non-interleaved one a buffer per channel; a device may put other streams'
// buffers before or after the ones a consumer reads.
using AudioBufferList = std::span<const AudioBuffer>;

} // namespace tolvek::media
