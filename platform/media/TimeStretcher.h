#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace RubberBand {
class RubberBandStretcher;
}

namespace tolvek::media {

// Streaming change of tempo without change of pitch (Rubber Band, real-time mode), for
// non-interleaved 32-bit float audio. The output is aligned with the input: output frame
// k corresponds to input frame k × speed from the first frame fed (the stretcher's own
// start delay is padded and trimmed here).
class TimeStretcher {
public:
    // `speed` > 1 plays faster: `speed` input frames become one output frame. Throws
    // MediaError for a speed or channel count it cannot serve.
    TimeStretcher(double sampleRate, unsigned channels, double speed);
    ~TimeStretcher();
    TimeStretcher(const TimeStretcher&) = delete;
    TimeStretcher& operator=(const TimeStretcher&) = delete;

    unsigned channels() const { return channels_; }
    double speed() const { return speed_; }

    // Input frames the stretcher wants before it can give more output.
    std::size_t framesWanted() const;
    // Feeds `frames` frames, one pointer per channel.
    void feed(const float* const* input, std::size_t frames);
    // Output frames ready to be taken.
    std::size_t available() const;
    // Takes up to `frames` output frames into one pointer per channel; returns the count.
    std::size_t take(float* const* output, std::size_t frames);

private:
    unsigned channels_;
    double speed_;
    std::unique_ptr<RubberBand::RubberBandStretcher> stretcher_;
    std::size_t trim_ = 0; // start-delay frames still to drop from the output
    std::vector<std::vector<float>> scratch_;
};

} // namespace tolvek::media
