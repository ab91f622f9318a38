#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolvek::audio {

// Every call of the audio layer answers with a status: 0 is success, anything else names
// the failure, usually as four printable characters packed into the 32 bits.
using OSStatus = std::int32_t;

using AudioObjectID = std::uint32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;
using AudioClassID = std::uint32_t;

// Packs four characters into a code, first character in the most significant byte.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// The same for text read at run time (scenario files); false unless it is four bytes.
bool parseFourCC(std::string_view text, std::uint32_t& code);

// The four characters of a code, whatever they are.
std::string fourCCText(std::uint32_t code);

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector = 0;
    AudioObjectPropertyScope mScope = 0;
    AudioObjectPropertyElement mElement = 0;

    friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

// One stream's sample layout: 40 bytes, laid out as the property data carries it.
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    std::uint32_t mFormatID = 0;
    std::uint32_t mFormatFlags = 0;
    std::uint32_t mBytesPerPacket = 0;
    std::uint32_t mFramesPerPacket = 0;
    std::uint32_t mBytesPerFrame = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
    std::uint32_t mReserved = 0;

    friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioBuffer {
    std::uint32_t mNumberChannels = 0;
    std::uint32_t mDataByteSize = 0;
    void* mData = nullptr;
};

// A buffer list of variable length: the header is followed by mNumberBuffers buffers
// (the array is declared with one element and allocated longer). One buffer takes 24
// bytes, each further one 16.
struct AudioBufferList {
    std::uint32_t mNumberBuffers = 0;
    AudioBuffer mBuffers[1];
};
static_assert(sizeof(AudioBufferList) == 24);

// Bytes taken by a buffer list of `buffers` buffers: 8 for the header alone.
constexpr std::size_t audioBufferListByteSize(std::uint32_t buffers) {
    return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * buffers;
}

// Owns a buffer list of a given buffer count, zero-initialised, with data pointers left
// for the owner to fill.
class AudioBufferListStorage {
public:
    explicit AudioBufferListStorage(std::uint32_t buffers);
    AudioBufferList* get() { return reinterpret_cast<AudioBufferList*>(bytes_.get()); }
    const AudioBufferList* get() const { return reinterpret_cast<const AudioBufferList*>(bytes_.get()); }
    std::size_t byteSize() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<std::max_align_t[]> bytes_;
};

// When a cycle's samples were captured or are due to be played. `mHostTime` is in
// host-clock ticks (monotonic nanoseconds).
struct AudioTimeStamp {
    double mSampleTime = 0;
    std::uint64_t mHostTime = 0;
    std::uint32_t mFlags = 0;
};

} // namespace tolvek::audio
