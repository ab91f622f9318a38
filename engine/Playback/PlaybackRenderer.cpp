/*
 * Sound is pulled through a chain: render asks produce for device frames, produce asks timeline
 * for 48 kHz frames at the playing rate, and timeline asks mix, which reads the track files and
 * applies the gains. The stretcher and the device converter hold frames back, so two positions are
 * kept: inPos_ is what the mixer reads next, outPos_ is what the output has reached. A start and a
 * change of rate both go through restart, which repositions the files and rebuilds the stages from
 * rate_. The rate must therefore be set before restart is called.
 */
#include "engine/Playback/PlaybackRenderer.h"

#include "platform/media/FlacReader.h"
#include "platform/media/MediaError.h"
#include "platform/media/PcmBuffer.h"
#include "platform/media/Resampler.h"
#include "platform/media/TimeStretcher.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace tolvek::engine {

namespace {

constexpr std::size_t blockFrames = 4096;  // decoder and converter pieces
constexpr double crossfadeSeconds = 0.005; // real time

void zero(float* samples, std::size_t frames) { std::fill(samples, samples + frames, 0.0f); }

// How much of each channel of a file of 3 to 8 channels goes to the left and to the right,
// in FLAC's channel order for that count: fronts to their side, centres to both at -3 dB,
// surrounds to their side at -3 dB, the low-frequency channel nowhere. Each side's gains
// add up to 1, so a sound in every channel stays within full scale.
std::vector<std::array<float, 2>> stereoGains(unsigned channels) {
    constexpr float h = 0.70710678f;
    // The back centre carries both reductions, the surround's -3 dB and the centre's: 0.7071 *
    // 0.7071 = 0.5 to each side.
    const std::array<float, 2> left{1, 0}, right{0, 1}, centre{h, h}, lowFrequency{0, 0}, leftSurround{h, 0}, rightSurround{0, h},
        backCentre{h * h, h * h};
    std::vector<std::array<float, 2>> gains;
    switch (channels) {
    case 3: gains = {left, right, centre}; break;
    case 4: gains = {left, right, leftSurround, rightSurround}; break;
    case 5: gains = {left, right, centre, leftSurround, rightSurround}; break;
    case 6: gains = {left, right, centre, lowFrequency, leftSurround, rightSurround}; break;
    case 7: gains = {left, right, centre, lowFrequency, backCentre, leftSurround, rightSurround}; break;
    default: // 8, the most a FLAC stream holds
        gains = {left, right, centre, lowFrequency, leftSurround, rightSurround, leftSurround, rightSurround};
        break;
    }
    // For six channels the left side sums to 1 + 0.707 + 0.707 = 2.414, so the front left ends at
    // 0.414 and the centre and left surround at 0.293 each. The right side is scaled on its own in
    // the same way.
    for (int side = 0; side < 2; ++side) {
        float sum = 0;
        for (const auto& g : gains) sum += g[side];
        for (auto& g : gains) g[side] /= sum;
    }
    return gains;
}

} // namespace

// One track file as 48 kHz frames from any position; silence after its last frame.
class PlaybackRenderer::TrackReader {
public:
    // Members are initialised in the order they are declared, so used_ has to stay declared ahead
    // of pending_, whose channel count it gives.
    explicit TrackReader(const PlaybackTrackSource& source)
        : reader_(source.path), fileRate_(source.sampleRate), fileChannels_(source.channels), used_(std::min(source.channels, 2u)),
          block_(source.sampleRate, source.channels, blockFrames), pending_(playbackTimescale, used_, blockFrames) {
        if (fileChannels_ > 2) downmix_ = stereoGains(fileChannels_);
        restartConversion();
    }

    // Where the next read starts, while nothing has been read since the last seek.
    std::optional<std::int64_t> freshPosition() const { return fresh_; }

    // Moves the decoder and throws away everything converted from the old place. On failure
    // freshPosition is left empty, so restart tries the seek again instead of taking the reader as
    // positioned.
    bool seek(std::int64_t frame) {
        // Negative frames count as 0, and the division rounds down. In a 44.1 kHz file, timeline
        // frame 48001 gives 44100.9 and so file frame 44100.
        const auto fileFrame =
            static_cast<std::uint64_t>(std::max<std::int64_t>(frame, 0)) * fileRate_ / static_cast<std::uint64_t>(playbackTimescale);
        try {
            reader_.seek(fileFrame);
            // A resampler carries samples from the place it was reading, which would leak into the
            // sound at the new one.
            restartConversion();
        } catch (const media::MediaError&) {
            fresh_.reset();
            return false;
        }
        pending_.setFrameLength(0);
        pendingRead_ = 0;
        ended_ = false;
        flushed_ = false;
        // The frame is kept as it was asked for, not as clamped, because restart compares it with
        // its own argument.
        fresh_ = frame;
        return true;
    }

    // Hands out pending frames first, refills when they run out, and pads with zeros once the file
    // has ended, so the caller gets exactly `frames` frames whatever the block sizes.
    void read(float* left, float* right, std::size_t frames) {
        fresh_.reset();
        std::size_t done = 0;
        while (done < frames) {
            if (pendingRead_ < pending_.frameLength()) {
                const std::size_t n = std::min(frames - done, pending_.frameLength() - pendingRead_);
                const float* l = pending_.channel(0) + pendingRead_;
                // With one channel, used_ - 1 is 0, so a mono file gives the same samples to both
                // sides.
                const float* r = pending_.channel(used_ - 1) + pendingRead_;
                std::copy(l, l + n, left + done);
                std::copy(r, r + n, right + done);
                pendingRead_ += n;
                done += n;
            } else if (ended_) {
                zero(left + done, frames - done);
                zero(right + done, frames - done);
                return;
            } else {
                refill();
            }
        }
    }

private:
    void restartConversion() {
        resampler_.reset();
        if (fileRate_ != static_cast<unsigned>(playbackTimescale)) {
            resampler_ = std::make_unique<media::Resampler>(fileRate_, playbackTimescale, used_);
        }
    }

    // Replaces the used-up pending frames with the next converted block. It may leave pending_
    // empty without setting ended_, when the resampler has taken input but given nothing yet; read
    // then simply calls it again.
    void refill() {
        pending_.setFrameLength(0);
        pendingRead_ = 0;
        const std::size_t n = reader_.read(block_);
        if (n == 0) {
            // At the end of the file the resampler still holds a tail. The first empty read
            // flushes it into pending_, and the next one finds flushed_ set and pending_ empty and
            // marks the end.
            if (resampler_ && !flushed_) {
                flushed_ = true;
                resampler_->finish(pending_);
            }
            if (pending_.frameLength() == 0) ended_ = true;
            return;
        }
        // More channels than two are mixed down into the first two, so that none is lost.
        if (!downmix_.empty()) {
            // Both sums are complete before channels 0 and 1 are overwritten, so mixing in place
            // does not disturb the frame being read.
            for (std::size_t i = 0; i < n; ++i) {
                float l = 0, r = 0;
                for (std::size_t c = 0; c < downmix_.size(); ++c) {
                    const float x = block_.channel(static_cast<unsigned>(c))[i];
                    l += downmix_[c][0] * x;
                    r += downmix_[c][1] * x;
                }
                block_.channel(0)[i] = l;
                block_.channel(1)[i] = r;
            }
        }
        if (!resampler_) {
            pending_.reserveFrames(n);
            for (unsigned c = 0; c < used_; ++c) std::copy(block_.channel(c), block_.channel(c) + n, pending_.channel(c));
            pending_.setFrameLength(n);
            return;
        }
        // The resampler takes interleaved samples, while the decoder's block keeps its channels
        // apart.
        interleaved_.resize(n * used_);
        for (std::size_t i = 0; i < n; ++i) {
            for (unsigned c = 0; c < used_; ++c) interleaved_[i * used_ + c] = block_.channel(c)[i];
        }
        resampler_->process(interleaved_.data(), n, pending_);
    }

    media::FlacReader reader_;
    unsigned fileRate_;
    unsigned fileChannels_;
    unsigned used_;                             // channels the file gives: one, or two (the stereo mix of more)
    std::vector<std::array<float, 2>> downmix_; // left and right gain of each channel, for more than two
    media::PcmBuffer block_;
    media::PcmBuffer pending_; // 48 kHz frames not handed out yet
    std::size_t pendingRead_ = 0;
    std::unique_ptr<media::Resampler> resampler_;
    std::vector<float> interleaved_;
    bool ended_ = false;
    bool flushed_ = false;
    // A newly opened file stands at its first frame, so a start at 0 needs no seek.
    std::optional<std::int64_t> fresh_ = 0;
};

// A track's gain frame by frame, as the envelope says once its times are whole timeline
// frames; optionally blended in from a fixed value over a few frames.
class PlaybackRenderer::GainCursor {
public:
    // The search index belongs to the old points and has to go back to 0 with them. A blend in
    // progress is left alone, because setMix begins it just before calling this.
    void set(const PlaybackEnvelope& envelope) {
        points_.clear();
        for (const auto& p : envelope.points) points_.push_back({timelineFrame(p.s), p.gain});
        next_ = 0;
    }

    // Starts a blend from the gain at `frame` towards the envelope, over `length` frames.
    void blendFrom(std::int64_t frame, std::int64_t length) {
        // The gain is taken while the old envelope and any older blend still apply, so a second
        // change in mid-blend goes on from the gain now in use instead of jumping.
        blendFrom_ = value(frame);
        blendStart_ = frame;
        // A length of 0 means no blend, hence the minimum of 1.
        blendLength_ = std::max<std::int64_t>(length, 1);
    }
    void dropBlend() { blendLength_ = 0; }

    // Moves in a straight line from the fixed value to the envelope, which may itself be moving.
    // From 0.2 towards 1.0 over 240 frames, 60 frames in the fraction is 0.25 and the gain 0.4.
    float value(std::int64_t frame) {
        const float g = envelope(frame);
        if (blendLength_ == 0) return g;
        if (frame < blendStart_ || frame >= blendStart_ + blendLength_) {
            // Past its end the blend is dropped, and later frames take the short way out above.
            if (frame >= blendStart_ + blendLength_) blendLength_ = 0;
            return g;
        }
        const auto fraction = static_cast<float>(static_cast<double>(frame - blendStart_) / blendLength_);
        return blendFrom_ + (g - blendFrom_) * fraction;
    }

private:
    struct Point {
        std::int64_t frame;
        float gain;
    };

    // Straight lines between points; at a step the later point holds.
    float envelope(std::int64_t frame) {
        // An envelope without points is silence.
        if (points_.empty()) return 0.0f;
        // Frames normally come in rising order, so the search goes on from the last place. A step
        // back starts it again from the first point.
        if (next_ > 0 && frame < points_[next_ - 1].frame) next_ = 0;
        while (next_ < points_.size() && points_[next_].frame <= frame) ++next_;
        // Ahead of the first point its gain holds, and after the last point the last gain holds.
        if (next_ == 0) return points_.front().gain;
        if (next_ == points_.size()) return points_.back().gain;
        const Point& a = points_[next_ - 1];
        const Point& b = points_[next_];
        // The search stopped at a point later than `frame`, with the one before it at or ahead of
        // `frame`, so the divisor is at least 1 even where two points share a time.
        const auto fraction = static_cast<float>(static_cast<double>(frame - a.frame) / (b.frame - a.frame));
        return a.gain + (b.gain - a.gain) * fraction;
    }

    std::vector<Point> points_;
    std::size_t next_ = 0; // first point after the last frame asked for
    float blendFrom_ = 0;
    std::int64_t blendStart_ = 0;
    std::int64_t blendLength_ = 0;
};

PlaybackRenderer::PlaybackRenderer(const PlaybackComposition& composition, double deviceRate)
    : deviceRate_(deviceRate), endFrame_(composition.durationFrames) {
    // Written as a negated comparison so that NaN is refused as well as zero and negative rates.
    // The rate is a divisor in step_.
    if (!(deviceRate > 0) || !std::isfinite(deviceRate)) throw media::MediaError("no output rate");
    for (PlaybackTrack track : playbackTracks) {
        tracks_[index(track)] = std::make_unique<TrackReader>(composition.source(track));
        gains_[index(track)] = std::make_unique<GainCursor>();
    }
}

// Defined here because the unique_ptr members need the complete TrackReader and GainCursor types
// to destroy them.
PlaybackRenderer::~PlaybackRenderer() = default;

bool PlaybackRenderer::position(std::int64_t frame) {
    bool ok = true;
    // The seek stands before `&& ok`, so the second track is still positioned when the first one
    // fails.
    for (auto& track : tracks_) ok = track->seek(frame) && ok;
    return ok;
}

// Drops a rate change or fade left over from before, then lets restart build the stages from the
// new rate_. Tracks already placed by position are not sought again.
void PlaybackRenderer::start(std::int64_t frame, double rate, std::int64_t endFrame) {
    rate_ = rate;
    nextRate_.reset();
    fadeOutLeft_ = fadeInLeft_ = 0;
    endFrame_ = endFrame;
    running_ = true;
    restart(frame);
}

void PlaybackRenderer::stop() {
    running_ = false;
    // Rendering stops here, so the fade that would bring in a waiting rate will not finish. The
    // rate is taken over at once.
    if (nextRate_) rate_ = *std::exchange(nextRate_, std::nullopt);
    fadeOutLeft_ = fadeInLeft_ = 0;
    stretcher_.reset();
    toDevice_.reset();
}

// The new rate starts afresh from the output position, which does not continue the old
// waveform: the old sound fades out and the new one fades in, so the change has no click.
void PlaybackRenderer::setRate(double rate) {
    if (!running_) {
        rate_ = rate;
        return;
    }
    // Compared with the rate being headed for, not the one sounding, so a repeated request starts
    // no second fade.
    if (rate == nextRate_.value_or(rate_)) return;
    // A further change during the fade out replaces the target and lets the running fade go on.
    if (!nextRate_) fadeOutLeft_ = fadeFrames();
    nextRate_ = rate;
}

std::size_t PlaybackRenderer::fadeFrames() const {
    // 240 frames on a 48 kHz device. At least 1, because render divides by it.
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(crossfadeSeconds * deviceRate_)));
}

void PlaybackRenderer::setEnd(std::int64_t endFrame) { endFrame_ = endFrame; }

void PlaybackRenderer::setMix(const PlaybackMix& mix) {
    // The length is in timeline frames, which pass faster at higher rates: 240 at rate 1, 480 at
    // rate 2, both 5 ms of real time.
    const auto blend = static_cast<std::int64_t>(std::llround(crossfadeSeconds * rate_ * playbackTimescale));
    for (PlaybackTrack track : playbackTracks) {
        auto& gain = *gains_[index(track)];
        // The blend has to begin before set replaces the points, since it reads its starting gain
        // from the old envelope. When nothing is running there is no sound to join on to, and the
        // new envelope applies directly.
        if (running_) gain.blendFrom(inPos_, blend);
        else gain.dropBlend();
        gain.set(mix.envelope(track));
    }
}

// Puts files, positions and stages at `frame`. Called by start and by render when a new rate takes
// over.
void PlaybackRenderer::restart(std::int64_t frame) {
    for (auto& track : tracks_) {
        if (track->freshPosition() != frame && !track->seek(frame)) throw media::MediaError("cannot position a track");
    }
    // A blend is tied to frame numbers counted from the old inPos_, which mean nothing after the
    // jump.
    for (auto& gain : gains_) gain->dropBlend();
    inPos_ = frame;
    outPos_ = static_cast<double>(frame);
    // At rate 1.5 on a 96 kHz device: 1.5 * 48000 / 96000 = 0.75 timeline frames for each output
    // frame.
    step_ = rate_ * playbackTimescale / deviceRate_;
    stretcher_.reset();
    // At rate 1 the stretcher is left out, and timeline passes the mix straight through.
    if (rate_ != 1.0) stretcher_ = std::make_unique<media::TimeStretcher>(playbackTimescale, 2, rate_);
    toDevice_.reset();
    if (deviceRate_ != playbackTimescale) {
        toDevice_ = std::make_unique<media::Resampler>(playbackTimescale, deviceRate_, 2);
        if (!deviceFifo_) deviceFifo_ = std::make_unique<media::PcmBuffer>(deviceRate_, 2, blockFrames);
    }
    // The buffer is kept between restarts, but its frames come from the old position.
    if (deviceFifo_) deviceFifo_->setFrameLength(0);
    fifoRead_ = 0;
}

// Timeline frames from inPos_ on, both tracks under their gains; nothing past the end.
void PlaybackRenderer::mix(float* left, float* right, std::size_t frames) {
    // With the end at 1000, inPos_ at 900 and 256 frames wanted, 100 are mixed and 156 stay zero.
    // Once inPos_ is past the end the clamp gives 0.
    const std::int64_t audible = std::clamp<std::int64_t>(endFrame_ - inPos_, 0, static_cast<std::int64_t>(frames));
    zero(left, frames);
    zero(right, frames);
    if (audible > 0) {
        // The first two scratch buffers belong to mix and the last two to timeline, which passes
        // its own to mix as the destination. Sharing them would overwrite the sum with a track's
        // samples.
        auto& l = scratch_[0];
        auto& r = scratch_[1];
        l.resize(static_cast<std::size_t>(audible));
        r.resize(static_cast<std::size_t>(audible));
        for (PlaybackTrack track : playbackTracks) {
            tracks_[index(track)]->read(l.data(), r.data(), l.size());
            auto& gain = *gains_[index(track)];
            for (std::size_t i = 0; i < l.size(); ++i) {
                const float g = gain.value(inPos_ + static_cast<std::int64_t>(i));
                left[i] += l[i] * g;
                right[i] += r[i] * g;
            }
        }
    }
    // The position moves by the whole request, silence included, so it keeps step with what the
    // later stages were given.
    inPos_ += static_cast<std::int64_t>(frames);
}

// Frames at the timeline's rate after the change of tempo.
void PlaybackRenderer::timeline(float* left, float* right, std::size_t frames) {
    if (!stretcher_) {
        mix(left, right, frames);
        return;
    }
    auto& l = scratch_[2];
    auto& r = scratch_[3];
    // Feeds the stretcher pieces of at most blockFrames until it can give the full request. This
    // is how inPos_ gets ahead of outPos_.
    while (stretcher_->available() < frames) {
        const std::size_t wanted = std::min(stretcher_->framesWanted(), blockFrames);
        l.resize(wanted);
        r.resize(wanted);
        mix(l.data(), r.data(), wanted);
        const float* input[2] = {l.data(), r.data()};
        stretcher_->feed(input, wanted);
    }
    float* output[2] = {left, right};
    stretcher_->take(output, frames);
}

void PlaybackRenderer::render(float* left, float* right, std::size_t frames) {
    if (!running_) {
        zero(left, frames);
        zero(right, frames);
        return;
    }
    const double fade = static_cast<double>(fadeFrames());
    std::size_t done = 0;
    while (done < frames) {
        // The old rate has faded out. The new one starts at outPos_, since starting at inPos_
        // would skip the frames still held in the stretcher and converter.
        if (nextRate_ && fadeOutLeft_ == 0) {
            rate_ = *std::exchange(nextRate_, std::nullopt);
            restart(static_cast<std::int64_t>(std::llround(outPos_)));
            fadeInLeft_ = fadeFrames();
        }
        std::size_t n = frames - done;
        // Cuts the piece where the fade out ends, so the switch falls exactly there. With a
        // 240-frame fade and 512 frames asked for, 240 fade to 0, then restart runs and the other
        // 272 begin with a fade in from 1/240 to 1.
        if (nextRate_) n = std::min(n, fadeOutLeft_);
        produce(left + done, right + done, n);
        for (std::size_t i = 0; i < n && (fadeOutLeft_ > 0 || fadeInLeft_ > 0); ++i) {
            const double gain =
                fadeOutLeft_ > 0 ? static_cast<double>(--fadeOutLeft_) / fade : 1.0 - static_cast<double>(--fadeInLeft_) / fade;
            left[done + i] *= static_cast<float>(gain);
            right[done + i] *= static_cast<float>(gain);
        }
        done += n;
    }
}

void PlaybackRenderer::produce(float* left, float* right, std::size_t frames) {
    if (!toDevice_) {
        timeline(left, right, frames);
    } else {
        std::vector<float> l(blockFrames), r(blockFrames), interleaved(blockFrames * 2);
        std::size_t done = 0;
        while (done < frames) {
            if (fifoRead_ < deviceFifo_->frameLength()) {
                const std::size_t n = std::min(frames - done, deviceFifo_->frameLength() - fifoRead_);
                std::copy_n(deviceFifo_->channel(0) + fifoRead_, n, left + done);
                std::copy_n(deviceFifo_->channel(1) + fifoRead_, n, right + done);
                fifoRead_ += n;
                done += n;
                continue;
            }
            deviceFifo_->setFrameLength(0);
            fifoRead_ = 0;
            // The timeline is drawn in whole blocks, whatever the request. Converted frames beyond
            // it wait in deviceFifo_ for the next call, and if the converter gives nothing yet the
            // loop feeds it again.
            timeline(l.data(), r.data(), blockFrames);
            for (std::size_t i = 0; i < blockFrames; ++i) {
                interleaved[2 * i] = l[i];
                interleaved[2 * i + 1] = r[i];
            }
            toDevice_->process(interleaved.data(), blockFrames, *deviceFifo_);
        }
    }
    // Counts the frames handed out, not those mixed ahead, so reachedEnd and a change of rate work
    // from the output's own position.
    outPos_ += static_cast<double>(frames) * step_;
}

} // namespace tolvek::engine
