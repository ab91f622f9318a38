/*
 * Turns a device's float buffers, interleaved or one per channel, into 48 kHz mono blocks. The
 * constructor checks the format and sizes two work buffers; mono() then measures the cycle,
 * averages its channels piece by piece and runs each piece through the converter. blockHostTime()
 * uses the delay noted by the latest mono() call, so it belongs after that call and before the
 * next one, which also reuses the returned buffer.
 */
#include "engine/Capture/MonoResampler.h"

#include "engine/Capture/HostClock.h"
#include "platform/media/MediaError.h"
#include "platform/text/FloatText.h"

#include <algorithm>
#include <cmath>

namespace tolvek::engine {

namespace {
// Beyond this the output buffer alone would take gigabytes: no sane device cycle.
constexpr double largestOutputFrames = double(1u << 28);
} // namespace

MonoResampler::Failure MonoResampler::Failure::unsupportedSourceFormat(const media::StreamFormat& format) {
    return Failure(Kind::unsupportedSourceFormat, "unsupported source format: " + std::to_string(format.channelsPerFrame) + "ch " +
                                                      text::swiftText(format.sampleRate) + "Hz flags " +
                                                      std::to_string(format.formatFlags()));
}

MonoResampler::Failure MonoResampler::Failure::converterUnavailable(double rate) {
    return Failure(Kind::converterUnavailable, "no converter from " + text::swiftText(rate) + "Hz mono to 48000Hz mono");
}

MonoResampler::Failure MonoResampler::Failure::bufferCountMismatch(int expected, int layout) {
    return Failure(Kind::bufferCountMismatch, "source format implies " + std::to_string(expected) +
                                                  " buffers but the device layout offers " + std::to_string(layout));
}

MonoResampler::MonoResampler(const media::StreamFormat& sourceFormat, std::optional<int> bufferCount,
                             std::uint32_t maximumSourceFrames) {
    // Written as a negation, the rate test also rejects a rate that is not a number.
    if (sourceFormat.sampleFormat != media::SampleFormat::float32 || sourceFormat.bitsPerChannel() != 32 ||
        sourceFormat.channelsPerFrame < 1 || !(sourceFormat.sampleRate > 0)) {
        throw Failure::unsupportedSourceFormat(sourceFormat);
    }
    sourceChannelCount_ = static_cast<int>(sourceFormat.channelsPerFrame);
    sourceSampleRate_ = sourceFormat.sampleRate;
    sourceIsInterleaved_ = sourceFormat.interleaved;

    // Planar stereo arrives as 2 buffers, interleaved stereo as 1.
    const int expected = sourceIsInterleaved_ ? 1 : sourceChannelCount_;
    if (bufferCount && *bufferCount != expected) throw Failure::bufferCountMismatch(expected, *bufferCount);
    sourceBufferCount_ = expected;

    try {
        converter_.emplace(sourceSampleRate_, outputRate, 1);
    } catch (const media::MediaError&) {
        throw Failure::converterUnavailable(sourceSampleRate_);
    }
    // 512 frames at 44100 Hz come to about 557.3, rounded up to 558, plus 64 spare: room for 622.
    const double outputFrames = std::ceil(double(maximumSourceFrames) * outputRate / sourceSampleRate_) + 64;
    // A capacity of zero would keep the loop in mono() from ever advancing, and the upper bound
    // has to hold before the value is cast to an integer size.
    if (maximumSourceFrames == 0 || !(outputFrames <= largestOutputFrames)) {
        throw Failure::converterUnavailable(sourceSampleRate_);
    }
    sourceMono_.emplace(sourceSampleRate_, 1, maximumSourceFrames);
    output_.emplace(outputRate, 1, static_cast<std::size_t>(outputFrames));
}

std::size_t MonoResampler::sourceFrames(media::AudioBufferList buffers, int firstBuffer) const {
    if (firstBuffer < 0 || buffers.size() < static_cast<std::size_t>(firstBuffer) + sourceBufferCount_) return 0;
    if (sourceIsInterleaved_) {
        const media::AudioBuffer& buffer = buffers[firstBuffer];
        if (!buffer.data) return 0;
        // The channel count comes from the buffer itself, and at least 1 avoids a division by
        // zero. 4096 bytes of interleaved stereo are 512 frames; the division drops a trailing
        // partial frame.
        const std::size_t channels = std::max(buffer.channelCount, 1u);
        return buffer.byteSize / (sizeof(float) * channels);
    }
    // The shortest channel sets the length, so downmix() does not read past the end of any buffer:
    // 2048 and 2000 bytes give 500 frames.
    std::size_t frames = SIZE_MAX;
    for (int i = 0; i < sourceBufferCount_; ++i) {
        const media::AudioBuffer& buffer = buffers[firstBuffer + i];
        if (!buffer.data) return 0;
        frames = std::min(frames, buffer.byteSize / sizeof(float));
    }
    return frames;
}

// Averages source frames [offset, offset + frames) into sourceMono_, all in single precision.
void MonoResampler::downmix(media::AudioBufferList buffers, int firstBuffer, std::size_t offset, std::size_t frames) {
    float* mono = sourceMono_->channel(0);
    if (sourceIsInterleaved_) {
        const media::AudioBuffer& buffer = buffers[firstBuffer];
        const std::size_t channels = std::max(buffer.channelCount, 1u);
        const float* source = static_cast<const float*>(buffer.data) + offset * channels;
        if (channels == 1) {
            std::copy_n(source, frames, mono);
        } else {
            // Samples 0.5 and 0.25 give 0.375; averaging instead of summing keeps channels that
            // are within full scale from exceeding it together.
            const float scale = 1.0f / static_cast<float>(channels);
            for (std::size_t i = 0; i < frames; ++i) {
                const float* frame = source + i * channels;
                float sum = 0.0f;
                for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
                mono[i] = sum * scale;
            }
        }
    } else {
        // The channels are added on top, so what an earlier piece left here must go first.
        std::fill_n(mono, frames, 0.0f);
        for (int b = 0; b < sourceBufferCount_; ++b) {
            const float* source = static_cast<const float*>(buffers[firstBuffer + b].data) + offset;
            for (std::size_t i = 0; i < frames; ++i) mono[i] += source[i];
        }
        if (sourceBufferCount_ > 1) {
            const float scale = 1.0f / static_cast<float>(sourceBufferCount_);
            for (std::size_t i = 0; i < frames; ++i) mono[i] *= scale;
        }
    }
    sourceMono_->setFrameLength(frames);
}

const media::PcmBuffer* MonoResampler::mono(media::AudioBufferList buffers, int firstBuffer) {
    const std::size_t total = sourceFrames(buffers, firstBuffer);
    if (total == 0) return nullptr;
    output_->setFrameLength(0);
    // Read before any new frame goes in, because the block starts with what the converter was
    // still holding back; counted in output frames.
    blockLead_ = converter_->delay();
    // A cycle longer than the buffers were sized for goes through in pieces; the output
    // buffer grows once to hold all of it rather than dropping the rest.
    const std::size_t piece = sourceMono_->frameCapacity();
    try {
        for (std::size_t offset = 0; offset < total; offset += piece) {
            const std::size_t frames = std::min(piece, total - offset);
            downmix(buffers, firstBuffer, offset, frames);
            converter_->process(sourceMono_->channel(0), frames, *output_);
        }
    } catch (const media::MediaError&) {
        // A failed piece gives up the whole block, including the pieces already converted.
        return nullptr;
    }
    // Null also covers a cycle that produced no output frames, so callers must take it as nothing
    // to deliver.
    return output_->frameLength() > 0 ? &*output_ : nullptr;
}

std::uint64_t MonoResampler::blockHostTime(std::uint64_t cycleHostTime) const {
    // A lead of 48 frames is 1 ms, so at 1 ns per tick the block starts 1,000,000 ticks before the
    // cycle.
    const double ticks = std::round(blockLead_ / outputRate / HostClock::secondsPerTick());
    if (!(ticks > 0)) return cycleHostTime;
    const auto lead = static_cast<std::uint64_t>(ticks);
    // A lead as large as the time itself or larger gives 0 instead of wrapping around.
    return cycleHostTime > lead ? cycleHostTime - lead : 0;
}

} // namespace tolvek::engine
