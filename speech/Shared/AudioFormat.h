#pragma once

#include <optional>
#include <string>

namespace kelvane {

// Sample layouts of PCM audio in memory; samples are in native byte order.
enum class AudioCommonFormat { pcmFormatFloat32, pcmFormatFloat64, pcmFormatInt16, pcmFormatInt32 };

// The format of a PCM buffer: rate, channels, sample layout and interleaving.
struct AudioFormat {
    double sampleRate = 16000; // Hz
    unsigned channelCount = 1;
    AudioCommonFormat commonFormat = AudioCommonFormat::pcmFormatFloat32;
    bool interleaved = false; // false: one run of samples per channel

    // A format, or nothing when no buffer can have it (a rate that is not positive and
    // finite, no channels).
    static std::optional<AudioFormat> make(AudioCommonFormat commonFormat, double sampleRate, unsigned channelCount, bool interleaved);
    // 32-bit float, non-interleaved: the form the speech engines work on.
    static std::optional<AudioFormat> floatNonInterleaved(double sampleRate, unsigned channelCount = 1);

    unsigned bytesPerSample() const;
    // For messages: "2 ch, 48000 Hz, Float32, deinterleaved".
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;
};

} // namespace kelvane
