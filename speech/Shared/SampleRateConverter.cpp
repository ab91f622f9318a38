/*
 * Resamples mono float audio through one libsoxr stream that lives as long as the object. Both
 * process and finish go through run, which calls the library until the input is taken and no more
 * output is waiting. A null input marks the end of the stream, after which the library releases
 * what its filter still holds.
 */
#include "speech/Shared/SampleRateConverter.h"

#include <soxr.h>

#include <cmath>
#include <string>

namespace kelvane {

SampleRateConverter::SampleRateConverter(double inputRate, double outputRate, Quality quality)
    : ratio_(outputRate / inputRate) {
    if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || inputRate <= 0 || outputRate <= 0) {
        throw Error("no sample-rate converter from " + std::to_string(inputRate) + " Hz to " +
                    std::to_string(outputRate) + " Hz");
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(quality == Quality::veryHigh ? SOXR_VHQ : SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    converter_ = soxr_create(inputRate, outputRate, 1, &error, &io, &q, nullptr);
    if (error || !converter_) {
        // The destructor does not run when a constructor throws, so the handle has to be released
        // here.
        if (converter_) soxr_delete(converter_);
        throw Error(error ? error : "no sample-rate converter");
    }
}

SampleRateConverter::~SampleRateConverter() { soxr_delete(converter_); }

std::size_t SampleRateConverter::run(const float* input, std::size_t count, std::vector<float>& output) {
    // The vector may already hold samples from earlier pieces; only those added after this point
    // are counted in the result.
    const std::size_t start = output.size();
    // Room for this piece's share plus what the filter may release on the way.
    std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(count) * ratio_)) + 1024;
    std::size_t consumed = 0;
    for (;;) {
        const std::size_t at = output.size();
        // From 24000 to 48000 Hz, 480 samples give a room of 960 + 1024 = 1984 per pass; finish
        // has no input and gets 1024.
        output.resize(at + room);
        std::size_t used = 0, produced = 0;
        const soxr_error_t error =
            soxr_process(converter_, input ? input + consumed : nullptr, input ? count - consumed : 0, &used,
                         output.data() + at, room, &produced);
        // Trimmed before the error check, so a throw does not leave unfilled samples at the end of
        // the caller's vector.
        output.resize(at + produced);
        if (error) throw Error(error);
        consumed += used;
        // Done when the input is taken and the converter did not fill the room it had.
        if ((input == nullptr || consumed >= count) && produced < room) break;
    }
    return output.size() - start;
}

std::size_t SampleRateConverter::process(std::span<const float> input, std::vector<float>& output) {
    // An empty span may carry a null pointer, which run would take as the end of the stream.
    if (input.empty()) return 0;
    return run(input.data(), input.size(), output);
}

std::size_t SampleRateConverter::finish(std::vector<float>& output) { return run(nullptr, 0, output); }

std::vector<float> SampleRateConverter::convert(std::span<const float> input, double inputRate, double outputRate,
                                                Quality quality) {
    SampleRateConverter converter(inputRate, outputRate, quality);
    std::vector<float> output;
    output.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(input.size()) * outputRate / inputRate)) + 16);
    converter.process(input, output);
    // Without this call the samples still delayed in the filter would be missing from the end of
    // the result.
    converter.finish(output);
    return output;
}

} // namespace kelvane
