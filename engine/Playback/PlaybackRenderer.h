#pragma once

#include "engine/Playback/PlaybackComposition.h"
#include "engine/Playback/PlaybackMix.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tolvek::media {
class FlacReader;
class Resampler;
class TimeStretcher;
class PcmBuffer;
} // namespace tolvek::media

namespace tolvek::engine {

// The sound of a composition from a position on: both tracks read at the 48 kHz timeline,
// each under its gain envelope, summed, stretched to the rate without changing pitch and
// converted to the device's rate. Stereo out: a mono track sounds in both channels, and one
// of more channels than two is mixed down to two.
//
// Single-threaded: one owner calls everything. Decoder failures surface as MediaError.
class PlaybackRenderer {
public:
    // Opens both track files. Throws MediaError when one cannot be opened.
    PlaybackRenderer(const PlaybackComposition& composition, double deviceRate);
    ~PlaybackRenderer();
    PlaybackRenderer(const PlaybackRenderer&) = delete;
    PlaybackRenderer& operator=(const PlaybackRenderer&) = delete;

    double deviceRate() const { return deviceRate_; }

    // Puts the decoders at `frame` ahead of a start there. False when a track cannot be
    // positioned.
    bool position(std::int64_t frame);

    // Begins producing sound from `frame` at `rate`, stopping at `endFrame`.
    void start(std::int64_t frame, double rate, std::int64_t endFrame);
    // Produces silence from now on.
    void stop();
    bool isRunning() const { return running_; }
    // Continues at a new rate from the position the output has reached, within 10 ms of
    // output (a fade out at the old rate, a fade in at the new one).
    void setRate(double rate);
    void setEnd(std::int64_t endFrame);
    // New envelopes. While running, the gains move from what they are now to the new
    // envelopes within 5 ms of real time, counted from the position being rendered: the
    // output runs ahead of what is heard, and the mix was made for what is heard.
    void setMix(const PlaybackMix& mix);

    // The timeline position of the next output frame and the timeline frames each output
    // frame advances.
    double outputPosition() const { return outPos_; }
    double step() const { return step_; }
    std::int64_t endFrame() const { return endFrame_; }
    // True once output has reached the end frame.
    bool reachedEnd() const { return running_ && outPos_ >= static_cast<double>(endFrame_); }

    // Fills `frames` device frames of each channel (zeros when not running).
    void render(float* left, float* right, std::size_t frames);

private:
    class TrackReader;
    class GainCursor;

    void restart(std::int64_t frame);
    void produce(float* left, float* right, std::size_t frames);
    std::size_t fadeFrames() const;
    void mix(float* left, float* right, std::size_t frames);
    void timeline(float* left, float* right, std::size_t frames);

    double deviceRate_;
    std::array<std::unique_ptr<TrackReader>, 2> tracks_;
    std::array<std::unique_ptr<GainCursor>, 2> gains_;
    bool running_ = false;
    double rate_ = 1.0;
    std::optional<double> nextRate_; // taken once the old rate has faded out
    std::size_t fadeOutLeft_ = 0;    // device frames
    std::size_t fadeInLeft_ = 0;
    double step_ = 1.0;
    double outPos_ = 0;      // timeline frames
    std::int64_t inPos_ = 0; // next timeline frame the mixer reads
    std::int64_t endFrame_ = 0;
    std::unique_ptr<media::TimeStretcher> stretcher_;
    std::unique_ptr<media::Resampler> toDevice_;
    std::unique_ptr<media::PcmBuffer> deviceFifo_; // converted frames not yet handed out
    std::size_t fifoRead_ = 0;
    std::array<std::vector<float>, 4> scratch_;
};

} // namespace tolvek::engine
