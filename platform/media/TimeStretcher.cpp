/*
 * Drives a real-time Rubber Band stretcher so that its output lines up with its input. The
 * constructor feeds silence and notes the start delay in trim_; available() leaves those frames
 * out of its count, and take() discards them before it hands out audio.
 */
#include "platform/media/TimeStretcher.h"

#include "platform/media/MediaError.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>

namespace tolvek::media {

using RubberBand::RubberBandStretcher;

TimeStretcher::TimeStretcher(double sampleRate, unsigned channels, double speed)
    : channels_(channels), speed_(speed), scratch_(channels) {
    if (!(speed > 0) || !std::isfinite(speed) || !(sampleRate > 0) || channels == 0) {
        throw MediaError("no time stretcher for this speed and channels");
    }
    // The short window of the finer engine: low delay and modest cost, clear on speech.
    const RubberBandStretcher::Options options = RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner |
                                                 RubberBandStretcher::OptionWindowShort |
                                                 RubberBandStretcher::OptionPitchHighConsistency;
    // The time ratio is output length over input length, the inverse of speed: at speed 2 it is
    // 0.5, so 1000 input frames become about 500.
    stretcher_ =
        std::make_unique<RubberBandStretcher>(static_cast<std::size_t>(std::lround(sampleRate)), channels, options, 1.0 / speed, 1.0);
    // Silence in front of the first frame, and as many output frames dropped, put the first
    // real frame at output frame 0.
    const std::size_t pad = stretcher_->getPreferredStartPad();
    trim_ = stretcher_->getStartDelay();
    if (pad > 0) {
        std::vector<float> zeros(pad, 0.0f);
        std::vector<const float*> input(channels, zeros.data());
        stretcher_->process(input.data(), pad, false);
    }
}

TimeStretcher::~TimeStretcher() = default;

// At least 1, so a caller that feeds this many frames always moves the stream on.
std::size_t TimeStretcher::framesWanted() const { return std::max<std::size_t>(stretcher_->getSamplesRequired(), 1); }

void TimeStretcher::feed(const float* const* input, std::size_t frames) {
    if (frames > 0) stretcher_->process(input, frames, false);
}

std::size_t TimeStretcher::available() const {
    const int ready = stretcher_->available();
    // A negative count would become a huge number in the cast below.
    if (ready <= 0) return 0;
    return static_cast<std::size_t>(ready) > trim_ ? static_cast<std::size_t>(ready) - trim_ : 0;
}

std::size_t TimeStretcher::take(float* const* output, std::size_t frames) {
    // The delay may come out over several calls: with trim_ at 1000 and 600 frames ready, all 600
    // are dropped, and the call returns 0 with 400 still to drop.
    while (trim_ > 0) {
        const int ready = stretcher_->available();
        if (ready <= 0) return 0;
        const std::size_t drop = std::min<std::size_t>(trim_, static_cast<std::size_t>(ready));
        std::vector<float*> sink(channels_);
        for (unsigned c = 0; c < channels_; ++c) {
            scratch_[c].resize(drop);
            sink[c] = scratch_[c].data();
        }
        trim_ -= stretcher_->retrieve(sink.data(), drop);
    }
    return stretcher_->retrieve(output, std::min(frames, available()));
}

} // namespace tolvek::media
