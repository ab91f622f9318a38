#pragma once

#include "platform/media/AudioBufferList.h"
#include "platform/media/PcmBuffer.h"
#include "platform/media/Resampler.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvek::engine {

// Turns the buffers of one device layout (any rate, any channel count, interleaved or one
// buffer per channel) into 48 kHz mono float audio: the channels are averaged at the
// source rate, then converted by a streaming converter whose filter state joins one cycle
// to the next. One instance per layout; a new layout gets a new instance.
class MonoResampler {
public:
    static constexpr double outputRate = 48000;

    class Failure : public std::runtime_error {
    public:
        enum class Kind { unsupportedSourceFormat, converterUnavailable, bufferCountMismatch };
        Failure(Kind kind, const std::string& description) : std::runtime_error(description), kind(kind) {}
        static Failure unsupportedSourceFormat(const media::StreamFormat& format);
        static Failure converterUnavailable(double rate);
        static Failure bufferCountMismatch(int expected, int layout);
        Kind kind;
    };

    // `bufferCount`: how many buffers the device layout gives this source, when known.
    // `maximumSourceFrames`: the longest cycle expected; buffers are sized for it once.
    // Throws Failure.
    MonoResampler(const media::StreamFormat& sourceFormat, std::optional<int> bufferCount, std::uint32_t maximumSourceFrames);

    // Converts one cycle whose source buffers start at `firstBuffer` of `buffers`. Returns
    // the converted audio, or null when the cycle yields nothing (too short for the
    // converter's delay, or not readable). A cycle longer than the maximum is converted in
    // pieces, all of it. The returned buffer is reused by the next call. Call from one
    // thread at a time.
    const media::PcmBuffer* mono(media::AudioBufferList buffers, int firstBuffer);

    int sourceChannelCount() const { return sourceChannelCount_; }
    int sourceBufferCount() const { return sourceBufferCount_; }
    bool sourceIsInterleaved() const { return sourceIsInterleaved_; }
    double sourceSampleRate() const { return sourceSampleRate_; }
    // Output frames the converter holds back right now (its filter delay).
    double converterDelay() const { return converter_->delay(); }

    // The host time of the first frame of the block mono() returned last, given the host
    // time of its cycle's first input frame: the converter holds back audio (the first
    // cycles yield nothing at all), so the block began that much earlier than the cycle.
    std::uint64_t blockHostTime(std::uint64_t cycleHostTime) const;

private:
    std::size_t sourceFrames(media::AudioBufferList buffers, int firstBuffer) const;
    void downmix(media::AudioBufferList buffers, int firstBuffer, std::size_t offset, std::size_t frames);

    int sourceChannelCount_ = 0;
    int sourceBufferCount_ = 0;
    bool sourceIsInterleaved_ = true;
    double sourceSampleRate_ = 0;
    std::optional<media::Resampler> converter_;
    std::optional<media::PcmBuffer> sourceMono_;
    std::optional<media::PcmBuffer> output_;
    double blockLead_ = 0; // output frames held back when the last returned block's cycle came in
};

} // namespace tolvek::engine
