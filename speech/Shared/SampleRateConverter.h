#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

struct soxr;

namespace kelvane {

// Sample-rate conversion of one channel of float audio (libsoxr). Fed piece by piece, the
// filter state carries over, so the pieces join seamlessly; `finish` flushes what the
// filter still holds.
class SampleRateConverter {
public:
    // veryHigh: the mastering-grade filter (the widest passband, for whole recordings);
    // high: the default quality.
    enum class Quality { high, veryHigh };

    // A failure of the converter; what() is the library's own description.
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Throws Error when no converter exists for these rates.
    SampleRateConverter(double inputRate, double outputRate, Quality quality);
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    // Appends the output for `input` to `output`; returns the samples appended.
    std::size_t process(std::span<const float> input, std::vector<float>& output);
    // Ends the stream and appends the rest. Nothing may be fed afterwards.
    std::size_t finish(std::vector<float>& output);

    // The whole of `input` converted in one go.
    static std::vector<float> convert(std::span<const float> input, double inputRate, double outputRate,
                                      Quality quality);

private:
    std::size_t run(const float* input, std::size_t count, std::vector<float>& output);

    double ratio_;
    soxr* converter_ = nullptr;
};

} // namespace kelvane
