#pragma once

#include "platform/media/PcmBuffer.h"

#include <cstddef>
#include <span>
#include <vector>

struct soxr;

namespace tolvek::media {

// Streaming sample-rate conversion of 32-bit float audio (libsoxr). The filter state carries
// over from call to call, so audio fed in consecutive pieces joins without clicks; the price
// is a fixed delay (`delay()`): the first output frames trail the input.
class Resampler {
public:
    // high: the library's default filter; veryHigh: the mastering-grade filter (the widest
    // passband, for whole recordings).
    enum class Quality { high, veryHigh };

    // Throws MediaError when no converter exists for these rates and channels.
    Resampler(double inputRate, double outputRate, unsigned channels, Quality quality = Quality::high);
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

    // The same for a one-channel converter whose samples live in a plain vector. The vector
    // grows by the piece's share of output plus `monoOutputSlack`, so a caller that reserves
    // that much ahead never sees it reallocate.
    static constexpr std::size_t monoOutputSlack = 1024;
    std::size_t process(std::span<const float> mono, std::vector<float>& output);

    // Ends the stream and appends what the filter still holds. After this, nothing more
    // may be fed. For whole-file conversions; a live stream never ends it.
    std::size_t finish(PcmBuffer& output);
    std::size_t finish(std::vector<float>& output);

    // The whole of one channel converted in one go. Throws MediaError.
    static std::vector<float> convert(std::span<const float> mono, double inputRate, double outputRate,
                                      Quality quality = Quality::high);

    // Output frames the converter holds back right now.
    double delay() const;

private:
    std::size_t run(const float* interleaved, std::size_t frames, PcmBuffer& output);
    std::size_t run(const float* mono, std::size_t frames, std::vector<float>& output);

    double inputRate_;
    double outputRate_;
    unsigned channels_;
    soxr* converter_ = nullptr;
    bool finished_ = false;
    std::vector<float*> outputChannels_;
};

} // namespace tolvek::media
