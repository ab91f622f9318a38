/*
 * Reduces audio to mono float samples and brings them to a wanted rate. Files are read in chunks,
 * each chunk is mixed down at the file's own rate, and the joined samples are then resampled once.
 * Buffers take one of two routes by channel count: up to two channels go through the resampler in
 * convertMono, three or more through an average and linear interpolation in linearResample. Plain
 * sample arrays reach convertMono after checks of rate and size. The methods share only the target
 * format, debug flag and logger set at construction, and change none of them.
 */
#include "speech/Shared/AudioConverter.h"

#include "platform/media/MediaError.h"
#include "platform/text/FloatText.h"
#include "speech/Shared/AudioConverterError.h"
#include "speech/Shared/AudioFile.h"
#include "platform/media/MediaError.h"
#include "platform/media/Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvane {

using tolvek::text::swiftText;

namespace {

AudioFormat monoFloat(double sampleRate) {
    // A rate no format can have is kept as given; conversions with it then fail.
    return AudioFormat::floatNonInterleaved(sampleRate)
        .value_or(AudioFormat{sampleRate, 1, AudioCommonFormat::pcmFormatFloat32, false});
}

bool producesFloatChannels(const AudioFormat& format) {
    return format.commonFormat == AudioCommonFormat::pcmFormatFloat32 && !format.interleaved;
}

// Channel 0 of a one- or two-channel buffer as floats: the route a stereo pair takes to a
// mono output.
std::vector<float> firstChannel(const AudioPCMBuffer& buffer) {
    // Float channel data is copied in one go; other layouts are converted sample by sample below.
    if (const float* data = buffer.floatChannelData(0)) return {data, data + buffer.frameLength()};
    std::vector<float> out(buffer.frameLength());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = buffer.sampleAsFloat(0, i);
    return out;
}

// (1 / channels) x (sum of the channels in order), in float.
std::vector<float> meanOfChannels(const AudioPCMBuffer& buffer) {
    const unsigned channels = buffer.format().channelCount;
    // Scaling comes after the summing: four channels holding 0.5, 0.5, 0 and 1 add up to 2, and 2
    // x 0.25 gives 0.5. The running sum may exceed 1 because nothing is clipped in between.
    const float scale = 1.0f / static_cast<float>(channels);
    std::vector<float> mix(buffer.frameLength(), 0.0f);
    for (unsigned c = 0; c < channels; ++c) {
        if (const float* data = buffer.floatChannelData(c)) {
            for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += data[i];
        } else {
            for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += buffer.sampleAsFloat(c, i);
        }
    }
    for (float& v : mix) v *= scale;
    return mix;
}

} // namespace

// A given target is stored without a check; convertMono tests it at each conversion.
AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat.value_or(monoFloat(16000))), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug) : targetFormat_(monoFloat(sampleRate)), debug_(debug) {}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    // Rates are compared exactly, so even a tiny difference sends a buffer through conversion.
    return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
           format.commonFormat == targetFormat_.commonFormat && format.interleaved == targetFormat_.interleaved;
}

std::vector<float> AudioConverter::extractFloatArray(const AudioPCMBuffer& buffer) {
    const float* data = buffer.floatChannelData(0);
    if (!data || buffer.frameLength() == 0) return {};
    return {data, data + buffer.frameLength()};
}

std::size_t AudioConverter::fileChunkFrames(double sampleRate) {
    const double truncated = std::trunc(sampleRate);
    // A rate of 44100.7 gives 44100 frames and 2000 gives 4096. A NaN rate fails the comparison
    // and so gives 4096 too.
    return truncated > 4096 ? static_cast<std::size_t>(truncated) : 4096;
}

std::vector<float> AudioConverter::convertMono(std::span<const float> input, double inputRate, const AudioFormat& format) const {
    // Refuses an impossible output format, and an input rate that is NaN, infinite, zero or
    // negative, before any sample is touched.
    if (!AudioFormat::make(format.commonFormat, format.sampleRate, format.channelCount, format.interleaved) ||
        !std::isfinite(inputRate) || inputRate <= 0) {
        throw AudioConverterError::failedToCreateConverter();
    }
    std::vector<float> result;
    // Any other output layout leaves the result empty rather than throwing.
    if (producesFloatChannels(format)) {
        if (inputRate == format.sampleRate) {
            result.assign(input.begin(), input.end());
        } else {
            // Resampler errors are rethrown as AudioConverterError with their text kept, so
            // callers of the in-memory conversions have one error type to catch here.
            try {
                result = tolvek::media::Resampler::convert(input, inputRate, format.sampleRate,
                                                           tolvek::media::Resampler::Quality::veryHigh);
            } catch (const tolvek::media::MediaError& error) {
                throw AudioConverterError::conversionFailed(error.what());
            }
        }
    }
    if (debug_) {
        const double ratio = static_cast<double>(result.size()) / static_cast<double>(input.size());
        logger_.debug("Audio conversion: " + std::to_string(input.size()) + " samples \u2192 " + std::to_string(result.size()) +
                      " samples, ratio: " + swiftText(ratio));
    }
    return result;
}

std::vector<float> AudioConverter::convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
    // Only buffers are split this way. A file with three or more channels is averaged by
    // extractMonoFloat32 and then resampled through convertMono, so the same audio can give
    // slightly different samples by the two routes.
    if (buffer.format().channelCount >= 3) return linearResample(buffer, format);
    return convertMono(firstChannel(buffer), buffer.format().sampleRate, format);
}

std::vector<float> AudioConverter::linearResample(const AudioPCMBuffer& buffer, const AudioFormat& format) const {
    if (!buffer.floatChannelData(0)) throw AudioConverterError::failedToCreateBuffer();
    const std::vector<float> mix = meanOfChannels(buffer);
    const double inputRate = buffer.format().sampleRate;
    const double outputRate = format.sampleRate;
    if (inputRate == outputRate) return mix;

    // Input frames per output frame: 48000 Hz to 16000 Hz gives 3, so 4800 frames become 1600.
    const double ratio = inputRate / outputRate;
    const std::size_t frames = mix.size();
    const double wanted = static_cast<double>(frames) / ratio;
    // Written as a negation so that NaN, as from zero frames over a zero ratio, is refused as
    // well. The upper bound also stops an infinite length before the cast below.
    if (!(wanted >= 0) || wanted > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    // The cast drops a partial last frame: 100 frames from 44100 Hz to 16000 Hz come to 36.28, so
    // 36 are produced.
    std::vector<float> out(static_cast<std::size_t>(wanted));
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Computed from i each time rather than by adding ratio repeatedly, which would pile up
        // rounding errors. From 44100 Hz to 16000 Hz, output 1 lies at 2.75625: index 2, fraction
        // 0.75625, so about a quarter of mix[2] plus three quarters of mix[3].
        const double position = ratio * static_cast<double>(i);
        const auto index = static_cast<std::size_t>(position);
        const float fraction = static_cast<float>(position - static_cast<double>(index));
        if (index + 1 < frames) {
            out[i] = (1 - fraction) * mix[index] + mix[index + 1] * fraction;
        } else if (index < frames) {
            // The last input frame has no right neighbour and is held. Doubling the rate of two
            // frames gives positions 0, 0.5, 1 and 1.5, and the last two both take mix[1].
            out[i] = mix[index];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(buffer.format().channelCount) + " channels \u2192 mono, " +
                      swiftText(inputRate) + "Hz \u2192 " + swiftText(outputRate) + "Hz");
    }
    return out;
}

std::vector<float> AudioConverter::extractMonoFloat32(const AudioPCMBuffer& buffer) const {
    if (buffer.frameLength() == 0) return {};
    const AudioFormat& format = buffer.format();
    // Mono float audio needs no mixing and is copied before the rate is checked.
    if (format.channelCount == 1 && producesFloatChannels(format)) return extractFloatArray(buffer);
    if (!AudioFormat::floatNonInterleaved(format.sampleRate)) throw AudioConverterError::failedToCreateSourceFormat();
    return format.channelCount >= 3 ? meanOfChannels(buffer) : firstChannel(buffer);
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double inputRate, double outputRate) const {
    if (!AudioFormat::floatNonInterleaved(inputRate)) throw AudioConverterError::failedToCreateSourceFormat();
    if (samples.size() > std::numeric_limits<std::uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
    const auto output = AudioFormat::floatNonInterleaved(outputRate);
    // A bad output rate gives the same error as a bad input rate; convertMono's
    // failedToCreateConverter is for formats that arrive through convertBuffer.
    if (!output) throw AudioConverterError::failedToCreateSourceFormat();
    return convertMono(samples, inputRate, *output);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
    // Tested before the rate, so empty input returns empty even with an invalid rate.
    if (samples.empty()) return {};
    if (sampleRate == targetFormat_.sampleRate) return {samples.begin(), samples.end()};
    return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::resampleBuffer(const AudioPCMBuffer& buffer) const {
    // A match skips both the down-mix and the resampler.
    if (isTargetFormat(buffer.format())) return extractFloatArray(buffer);
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::string& path) const {
    AudioFile file(path);
    const AudioFormat& format = file.processingFormat();
    const std::size_t chunk = fileChunkFrames(format.sampleRate);
    std::vector<float> collected;
    // The length comes from the file's header: reserve for it only up to an hour of
    // 48 kHz audio, so a header that lies cannot ask for a huge allocation up front.
    collected.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(file.length(), 0, 3600 * 48000)));
    while (file.framePosition() < file.length()) {
        // The last read asks only for what remains: 100000 frames at 44100 Hz are read as 44100,
        // 44100 and 11800.
        const auto frames =
            static_cast<std::size_t>(std::min<std::int64_t>(file.length() - file.framePosition(), static_cast<std::int64_t>(chunk)));
        AudioPCMBuffer buffer(format, frames);
        try {
            file.read(buffer, frames);
        } catch (const tolvek::media::MediaError&) {
            // A damaged tail ends the file with what was read before it.
            if (collected.empty()) throw;
            break;
        }
        // A read that yields nothing without throwing must end the loop, which might otherwise
        // never reach the stated length.
        if (buffer.frameLength() == 0) break;
        const std::vector<float> mono = extractMonoFloat32(buffer);
        collected.insert(collected.end(), mono.begin(), mono.end());
    }
    if (collected.empty()) return {};
    // Resampling waits until all chunks are joined, so the filter meets no artificial edges at
    // chunk borders.
    if (format.sampleRate != targetFormat_.sampleRate) {
        return resampleWithAVAudio(collected, format.sampleRate, targetFormat_.sampleRate);
    }
    return collected;
}

} // namespace kelvane
