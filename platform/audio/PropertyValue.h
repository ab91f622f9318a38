#pragma once

#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioConstants.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::audio {

// One property's answer inside a backend, before it is handed out: plain bytes, a list of
// ids, a string, a dictionary or a tap description. Also its fingerprint for telling
// listeners whether something changed.
struct PropertyValue {
    enum class Kind { data, string, dictionary, tap };
    Kind kind = Kind::data;
    std::vector<std::uint8_t> bytes;
    bool isList = false; // a list of 32-bit ids: shorter reads take what fits
    std::optional<std::string> text;
    AudioDictionary dictionary;
    TapDescription tap;

    void u32(std::uint32_t v) { setBytes(&v, sizeof v); }
    void i32(std::int32_t v) { setBytes(&v, sizeof v); }
    void f64(double v) { setBytes(&v, sizeof v); }
    void ids(const std::vector<AudioObjectID>& v) {
        setBytes(v.data(), v.size() * sizeof(AudioObjectID));
        isList = true;
    }
    void format(const AudioStreamBasicDescription& d) { setBytes(&d, sizeof d); }
    void bufferList(const AudioBufferListStorage& list) { setBytes(list.get(), list.byteSize()); }
    void string(std::string s) {
        kind = Kind::string;
        text = std::move(s);
    }
    void setBytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.assign(p, p + size);
    }

    // Hands plain data to a caller with `ioSize` bytes of room: a list gives the ids that
    // fit, anything else needs room for all of it.
    OSStatus copyTo(std::uint32_t& ioSize, void* data) const {
        const std::uint32_t room = ioSize;
        ioSize = 0;
        if (kind != Kind::data) return kAudioHardwareBadPropertySizeError;
        if (room > 0 && data == nullptr) return kAudioHardwareIllegalOperationError;
        std::size_t size = bytes.size();
        if (isList) {
            size = std::min<std::size_t>(size, room / sizeof(AudioObjectID) * sizeof(AudioObjectID));
        } else if (room < size) {
            return kAudioHardwareBadPropertySizeError;
        }
        if (size > 0) std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), static_cast<std::uint8_t*>(data));
        ioSize = static_cast<std::uint32_t>(size);
        return kAudioHardwareNoError;
    }

    friend bool operator==(const PropertyValue& a, const PropertyValue& b) {
        return a.kind == b.kind && a.bytes == b.bytes && a.text == b.text && a.dictionary == b.dictionary && a.tap == b.tap;
    }
};

// A stream layout as the object model describes it: packed 32-bit float, interleaved.
inline AudioStreamBasicDescription floatStreamDescription(double rate, std::uint32_t channels) {
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    d.mBytesPerPacket = 4 * channels;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 4 * channels;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = 32;
    return d;
}

} // namespace tolvek::audio
