#pragma once

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioFormat.h"
#include "speech/Shared/AudioPCMBuffer.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane {

// Turns audio files, PCM buffers and sample arrays into mono 32-bit float samples at the
// target rate (16 kHz by default). Results are channel 0 of the converted audio; the
// target must be 32-bit float and non-interleaved, otherwise the results are empty.
//
// Down-mixing to mono: one- and two-channel audio keeps its first channel (a stereo pair
// is routed, not mixed: the right channel is dropped); three or more channels are mixed as
// the plain mean of all channels.
//
// Rate changes use the mastering-grade filter. Failures throw AudioConverterError, except
// that opening and reading files throws tolvek::media::MediaError. Keeps no state between
// calls; one instance may be used from several threads at once.
class AudioConverter {
public:
    // The default target is 32-bit float, 16000 Hz, one channel, non-interleaved.
    explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);
    // 32-bit float, one channel, non-interleaved at `sampleRate` (Hz).
    explicit AudioConverter(double sampleRate, bool debug = false);

    const AppLogger& logger() const { return logger_; }
    const AudioFormat& targetFormat() const { return targetFormat_; }
    bool debug() const { return debug_; }

    // The whole file (FLAC or WAV) as mono float samples at the target rate.
    std::vector<float> resampleAudioFile(const std::string& path) const;
    // A buffer already in the target format is copied, any other converted.
    std::vector<float> resampleBuffer(const AudioPCMBuffer& buffer) const;
    // Mono samples at `sampleRate` (Hz) to the target rate; empty input and input at the
    // target rate come back unchanged.
    std::vector<float> resample(std::span<const float> samples, double sampleRate) const;

    // Same rate, channel count, sample layout and interleaving as the target.
    bool isTargetFormat(const AudioFormat& format) const;
    // The first frameLength() samples of channel 0; empty without float channel data.
    static std::vector<float> extractFloatArray(const AudioPCMBuffer& buffer);
    // `buffer` converted to `format`, channel 0.
    std::vector<float> convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
    // Three or more channels: mean of all channels, then linear interpolation to the rate
    // of `format`.
    std::vector<float> linearResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const;
    // One chunk of a file down-mixed to mono at its own rate.
    std::vector<float> extractMonoFloat32(const AudioPCMBuffer& buffer) const;
    // Mono samples from `inputRate` to `outputRate` through the rate converter.
    std::vector<float> resampleWithAVAudio(std::span<const float> samples, double inputRate, double outputRate) const;

    // Frames per read of a file at `sampleRate`: one second, at least 4096.
    static std::size_t fileChunkFrames(double sampleRate);

private:
    std::vector<float> convertMono(std::span<const float> input, double inputRate, const AudioFormat& format) const;

    const AppLogger logger_{"AudioConverter"};
    AudioFormat targetFormat_;
    bool debug_;
};

} // namespace kelvane
