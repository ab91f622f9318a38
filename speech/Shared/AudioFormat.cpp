/*
 * Builds checked PCM formats and derives their sample size and message text. The check sits in
 * make(), which floatNonInterleaved also goes through; a struct filled in directly does not pass
 * it.
 */
#include "speech/Shared/AudioFormat.h"

#include <cmath>
#include <cstdio>

namespace kelvane {

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat commonFormat, double sampleRate, unsigned channelCount,
                                             bool interleaved) {
    // The isfinite test is needed for NaN, which would get past `<= 0` because comparisons with
    // NaN are false.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channelCount == 0) return std::nullopt;
    return AudioFormat{sampleRate, channelCount, commonFormat, interleaved};
}

std::optional<AudioFormat> AudioFormat::floatNonInterleaved(double sampleRate, unsigned channelCount) {
    return make(AudioCommonFormat::pcmFormatFloat32, sampleRate, channelCount, false);
}

unsigned AudioFormat::bytesPerSample() const {
    switch (commonFormat) {
    case AudioCommonFormat::pcmFormatFloat32:
    case AudioCommonFormat::pcmFormatInt32: return 4;
    case AudioCommonFormat::pcmFormatFloat64: return 8;
    case AudioCommonFormat::pcmFormatInt16: return 2;
    }
    // Reached only by a value outside the enumeration, as the cases cover its four names.
    return 4;
}

std::string AudioFormat::description() const {
    const char* layout = "Float32";
    switch (commonFormat) {
    case AudioCommonFormat::pcmFormatFloat32: layout = "Float32"; break;
    case AudioCommonFormat::pcmFormatFloat64: layout = "Float64"; break;
    case AudioCommonFormat::pcmFormatInt16: layout = "Int16"; break;
    case AudioCommonFormat::pcmFormatInt32: layout = "Int32"; break;
    }
    char rate[32];
    // %g drops a fraction of zero, so 48000.0 prints as "48000".
    std::snprintf(rate, sizeof rate, "%g", sampleRate);
    return std::to_string(channelCount) + " ch, " + rate + " Hz, " + layout + (interleaved ? ", interleaved" : ", deinterleaved");
}

} // namespace kelvane
