#pragma once

#include "platform/media/PcmBuffer.h"

#include <cstddef>
#include <vector>

struct soxr;

namespace tolvek::media {

// Streaming sample-rate conversion of 32-bit float audio. The filter state carries over
// from call to call, so audio fed in consecutive pieces joins without clicks; the price is
// a fixed delay (`delay()`): the first output frames trail the input.
class Resampler {
public:
    // Throws MediaError when no converter exists for these rates and channels.
    Resampler(double inputRate, double outputRate, unsigned channels);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    double inputRate() const { return inputRate_; }
    double outputRate() const { return outputRate_; }
    unsigned channels() const { return channels_; }

    // Feeds `frames` interleaved frames and appends every converted frame to `output`
    // (which must have `channels()` channels), growing it only when the frames do not fit.
    // Returns the frames appended. Throws MediaError when the converter fails.
    std::size_t process(const float* interleaved, std::size_t frames, PcmBuffer& output);

    // Ends the stream and appends what the filter still holds. After this, nothing more
    // may be fed. For whole-file conversions; a live stream never ends it.
    std::size_t finish(PcmBuffer& output);

    // Output frames the converter holds back right now.
    double delay() const;

private:
    std::size_t run(const float* interleaved, std::size_t frames, PcmBuffer& output);

    double inputRate_;
    double outputRate_;
    unsigned channels_;
    soxr* converter_ = nullptr;
    bool finished_ = false;
    std::vector<float*> outputChannels_;
};

} // namespace tolvek::media
