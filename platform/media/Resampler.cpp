#include "platform/media/Resampler.h"

#include "platform/media/MediaError.h"

#include <soxr.h>

#include <cmath>
#include <string>

namespace tolvek::media {

namespace {
// Room left above the expected output of a piece, for the rounding of the rate ratio.
constexpr std::size_t outputSlack = 64;
} // namespace

Resampler::Resampler(double inputRate, double outputRate, unsigned channels)
    : inputRate_(inputRate), outputRate_(outputRate), channels_(channels), outputChannels_(channels, nullptr) {
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate) ||
        channels == 0) {
        throw MediaError("no converter for these rates and channels");
    }
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_S);
    converter_ = soxr_create(inputRate, outputRate, channels, &error, &io, nullptr, nullptr);
    if (error || !converter_) {
        if (converter_) soxr_delete(converter_);
        throw MediaError(std::string("no converter for these rates and channels: ") + soxr_strerror(error));
    }
}

Resampler::~Resampler() { soxr_delete(converter_); }

std::size_t Resampler::process(const float* interleaved, std::size_t frames, PcmBuffer& output) {
    if (finished_) throw MediaError("the resampler's stream has ended");
    if (frames == 0) return 0;
    return run(interleaved, frames, output);
}

std::size_t Resampler::finish(PcmBuffer& output) {
    if (finished_) return 0;
    finished_ = true;
    return run(nullptr, 0, output);
}

// A null input ends the stream. The converter takes only as much input as fits the output
// space it is given, so the loop grows the output until all input is in and the converter
// stops short of the space.
std::size_t Resampler::run(const float* interleaved, std::size_t frames, PcmBuffer& output) {
    if (output.channelCount() != channels_) throw MediaError("resampler output has the wrong channel count");
    std::size_t appended = 0;
    std::size_t consumed = 0;
    for (;;) {
        const std::size_t remaining = frames - consumed;
        const std::size_t wanted =
            static_cast<std::size_t>(std::ceil(remaining * outputRate_ / inputRate_)) + outputSlack;
        if (output.frameCapacity() - output.frameLength() < wanted) {
            output.reserveFrames(output.frameLength() + wanted);
        }
        const std::size_t space = output.frameCapacity() - output.frameLength();
        for (unsigned c = 0; c < channels_; ++c) outputChannels_[c] = output.channel(c) + output.frameLength();

        std::size_t used = 0;
        std::size_t produced = 0;
        soxr_error_t error = soxr_process(converter_, interleaved ? interleaved + consumed * channels_ : nullptr,
                                          remaining, interleaved ? &used : nullptr, outputChannels_.data(), space,
                                          &produced);
        if (error) throw MediaError(std::string("resampling failed: ") + error);
        consumed += interleaved ? used : 0;
        output.setFrameLength(output.frameLength() + produced);
        appended += produced;
        if (produced == space) continue; // more may be waiting: grow and ask again
        if (consumed >= frames) return appended;
        if (used == 0 && produced == 0) throw MediaError("resampling made no progress");
    }
}

double Resampler::delay() const { return soxr_delay(converter_); }

} // namespace tolvek::media
