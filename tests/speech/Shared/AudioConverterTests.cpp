/*
 * Checks conversion of files, buffers and plain arrays to mono float samples, at 16 kHz unless a
 * test picks another target. The helpers synthesise a sine whose amplitude differs by channel,
 * write it as WAV or FLAC or place it in a buffer, and then measure the amplitude of the result.
 * That one number shows both that the tone survived resampling and which channels went into the
 * mix. Mono and stereo input take the first channel, while input with more channels takes the
 * mean.
 */
#include "speech/Shared/AudioConverter.h"

#include "platform/media/FlacWriter.h"
#include "platform/media/MediaError.h"
#include "platform/media/WavFile.h"
#include "speech/Shared/AudioConverterError.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using kelvane::AudioCommonFormat;
using kelvane::AudioConverter;
using kelvane::AudioConverterError;
using kelvane::AudioFormat;
using kelvane::AudioPCMBuffer;

namespace {

// Every channel carries the same 200 Hz sine, each at its own amplitude, so the amplitude
// of the mono result tells which down-mix happened.
constexpr double kTone = 200.0;
// The six values add up to 1.0, so their mean is about 0.167, well apart from the first channel's
// 0.1. For stereo the mean would be 0.15, again distinct from 0.1.
constexpr float kAmplitudes[] = {0.1f, 0.2f, 0.05f, 0.3f, 0.15f, 0.2f};

// The phase depends on time alone and starts at zero for frame 0, so the same function gives the
// expected wave at the input rate and at the output rate.
float toneAt(double rate, std::size_t frame) {
    return static_cast<float>(std::sin(2 * M_PI * kTone * static_cast<double>(frame) / rate));
}

// Frames counts sample frames, so the result holds frames * channels values, with channel c of
// frame i at i * channels + c.
std::vector<float> interleavedTone(double rate, unsigned channels, std::size_t frames) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = kAmplitudes[c] * toneAt(rate, i);
    return out;
}

// Least-squares amplitude of the 200 Hz sine in `samples` at 16 kHz, away from the edges.
double toneAmplitude(const std::vector<float>& samples, double rate = 16000) {
    // Projects the samples on the reference sine, sum(x * s) / sum(s * s). For 24000 samples the
    // sums run from 2400 up to 21599, which leaves out the filter's run-in and run-out. The
    // reference has a fixed phase, so a result that is shifted in time reads lower than its true
    // amplitude.
    double num = 0, den = 0;
    for (std::size_t i = samples.size() / 10; i < samples.size() * 9 / 10; ++i) {
        const double s = toneAt(rate, i);
        num += samples[i] * s;
        den += s * s;
    }
    return num / den;
}

// Mirrors the two down-mix rules: 0.1 for one or two channels, and 1.0 / 6, about 0.167, for six.
float expectedMonoAmplitude(unsigned channels) {
    if (channels <= 2) return kAmplitudes[0]; // the first channel is routed to mono
    float sum = 0;
    for (unsigned c = 0; c < channels; ++c) sum += kAmplitudes[c];
    return sum / static_cast<float>(channels);
}

// With frames at 0 this still makes a readable file that holds no audio, which the empty-file test
// uses.
void writeWav(const std::string& path, unsigned rate, unsigned channels, std::size_t frames) {
    tolvek::media::WavWriter writer(path, {rate, channels, tolvek::media::WavSampleFormat::float32});
    const auto samples = interleavedTone(rate, channels, frames);
    writer.write(samples.data(), frames);
    writer.finish();
}

void writeFlac(const std::string& path, unsigned rate, unsigned channels, std::size_t frames) {
    tolvek::media::FlacWriter writer(path, {rate, channels, 16, 5});
    const auto samples = interleavedTone(rate, channels, frames);
    std::vector<std::int32_t> ints(samples.size());
    // Scales to 16-bit full scale and rounds to nearest. The error is at most half a step, about
    // 0.000015, far below the 0.002 tolerance of the amplitude check.
    for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<std::int32_t>(std::lround(samples[i] * 32767.0f));
    writer.write(ints.data(), frames);
    writer.finish();
}

// Builds a planar buffer, one array per channel, unlike the interleaved data used for files. The
// frame length is set once the samples are in place.
AudioPCMBuffer floatBuffer(double rate, unsigned channels, std::size_t frames) {
    AudioPCMBuffer buffer(*AudioFormat::floatNonInterleaved(rate, channels), frames);
    for (unsigned c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < frames; ++i) buffer.floatChannelData(c)[i] = kAmplitudes[c] * toneAt(rate, i);
    buffer.setFrameLength(frames);
    return buffer;
}

} // namespace

TEST(AudioConverter, ConvertsGeneratedFilesToSixteenKilohertzMono) {
    tolvek::testing::TempDir dir;
    const AudioConverter converter;
    // 4000 Hz has to be upsampled and the other two rates downsampled; 44100 is also not a whole
    // multiple of 16000.
    for (unsigned rate : {4000u, 44100u, 48000u}) {
        for (unsigned channels : {1u, 2u, 6u}) {
            for (bool flac : {false, true}) {
                SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " ch, " + (flac ? "FLAC" : "WAV"));
                // 1.5 s: several one-second chunks (4096 frames at 4000 Hz).
                const std::size_t frames = rate * 3 / 2;
                const std::string path = dir.file(std::to_string(rate) + "-" + std::to_string(channels) + (flac ? ".flac" : ".wav"));
                flac ? writeFlac(path, rate, channels, frames) : writeWav(path, rate, channels, frames);
                const auto samples = converter.resampleAudioFile(path);
                // 1.5 s at 16 kHz is 24000 samples. The slack of 2 allows for rounding at the
                // ends, while a lost or doubled chunk would miss by thousands.
                EXPECT_NEAR(static_cast<double>(samples.size()), 24000.0, 2.0);
                EXPECT_NEAR(toneAmplitude(samples), expectedMonoAmplitude(channels), 2e-3);
            }
        }
    }
}

// At 4000 Hz one second is shorter than the minimum, so 4096 applies, and a fractional rate is
// truncated, 22050.7 giving 22050.
TEST(AudioConverter, FileChunksAreOneSecondButAtLeast4096Frames) {
    EXPECT_EQ(AudioConverter::fileChunkFrames(4000), 4096u);
    EXPECT_EQ(AudioConverter::fileChunkFrames(44100), 44100u);
    EXPECT_EQ(AudioConverter::fileChunkFrames(22050.7), 22050u);
}

TEST(AudioConverter, FileErrorsAndEmptyFiles) {
    tolvek::testing::TempDir dir;
    const AudioConverter converter;
    // Trouble with opening or decoding surfaces as the media layer's MediaError, not as
    // AudioConverterError.
    EXPECT_THROW(converter.resampleAudioFile(dir.file("missing.wav")), tolvek::media::MediaError);
    std::ofstream(dir.file("text.wav")) << "not audio at all";
    EXPECT_THROW(converter.resampleAudioFile(dir.file("text.wav")), tolvek::media::MediaError);
    writeWav(dir.file("empty.wav"), 48000, 2, 0);
    EXPECT_TRUE(converter.resampleAudioFile(dir.file("empty.wav")).empty());
}

TEST(AudioConverter, BuffersInTheTargetFormatAreCopiedOthersConverted) {
    const AudioConverter converter;
    const auto target = floatBuffer(16000, 1, 1600);
    const auto copied = converter.resampleBuffer(target);
    ASSERT_EQ(copied.size(), 1600u);
    // Compared exactly, since a buffer already in the target format must not pass through the
    // resampler.
    EXPECT_EQ(copied[123], target.floatChannelData(0)[123]);

    // 16 kHz stereo is not the target format: the converter routes its left channel.
    const auto stereo = converter.resampleBuffer(floatBuffer(16000, 2, 1600));
    ASSERT_EQ(stereo.size(), 1600u);
    EXPECT_EQ(stereo[321], kAmplitudes[0] * toneAt(16000, 321));

    // Interleaved 16-bit stereo at 48 kHz: converted, left channel.
    AudioPCMBuffer ints(*AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 48000, 2, true), 4800);
    auto* raw = static_cast<std::int16_t*>(ints.data(0));
    for (std::size_t i = 0; i < 4800; ++i) {
        raw[2 * i] = static_cast<std::int16_t>(std::lround(kAmplitudes[0] * toneAt(48000, i) * 32767));
        // A silent right channel tells the two mixes apart: averaging would halve the amplitude to
        // 0.05, while taking the left channel keeps 0.1.
        raw[2 * i + 1] = 0;
    }
    ints.setFrameLength(4800);
    const auto fromInts = converter.resampleBuffer(ints);
    // 4800 frames at 48 kHz last 0.1 s, which is 1600 samples at 16 kHz.
    EXPECT_NEAR(static_cast<double>(fromInts.size()), 1600.0, 1.0);
    EXPECT_NEAR(toneAmplitude(fromInts), kAmplitudes[0], 2e-3);
}

TEST(AudioConverter, SixChannelBuffersTakeTheMeanAndLinearInterpolation) {
    const AudioConverter converter;
    const auto six = floatBuffer(48000, 6, 1000);
    const auto out = converter.resampleBuffer(six);
    // 1000 / 3 is 333.3 and the count is truncated. Since the ratio is exactly 3, output i falls
    // on input frame 3 * i and equals the plain mean there, with no interpolation involved.
    ASSERT_EQ(out.size(), 333u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (unsigned c = 0; c < 6; ++c) sum += six.floatChannelData(c)[3 * i];
        ASSERT_FLOAT_EQ(out[i], (1.0f / 6.0f) * sum) << i;
    }
    // At the target rate the channels are only mixed.
    const auto mixed = converter.resampleBuffer(floatBuffer(16000, 6, 700));
    EXPECT_EQ(mixed.size(), 700u);
    // Linear interpolation between neighbours: 3 channels at 8 kHz to 16 kHz.
    AudioPCMBuffer ramp(*AudioFormat::floatNonInterleaved(8000, 3), 4);
    for (unsigned c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < 4; ++i) ramp.floatChannelData(c)[i] = static_cast<float>(i * 3);
    ramp.setFrameLength(4);
    EXPECT_EQ(converter.resampleBuffer(ramp), (std::vector<float>{0, 1.5f, 3, 4.5f, 6, 7.5f, 9, 9}));
    // Without float channels there is nothing to mix.
    AudioPCMBuffer ints(*AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 48000, 6, false), 10);
    ints.setFrameLength(10);
    try {
        converter.resampleBuffer(ints);
        FAIL();
    } catch (const AudioConverterError& error) {
        EXPECT_STREQ(error.what(), "Failed to create conversion buffer");
    }
}

TEST(AudioConverter, ResampleArrays) {
    const AudioConverter converter;
    EXPECT_TRUE(converter.resample({}, 48000).empty());
    const std::vector<float> same = {0.1f, -0.2f, 0.3f};
    // The same rate in and out returns the input values exactly.
    EXPECT_EQ(converter.resample(same, 16000), same);
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * toneAt(48000, i);
    const auto down = converter.resample(tone, 48000);
    EXPECT_NEAR(static_cast<double>(down.size()), 16000.0, 1.0);
    EXPECT_NEAR(toneAmplitude(down), 0.5, 1e-3);
    // A rate of zero is rejected with an exception, although empty input at a valid rate simply
    // gives an empty result.
    EXPECT_THROW(converter.resample(tone, 0), AudioConverterError);

    const AudioConverter at24k(24000.0);
    EXPECT_NEAR(static_cast<double>(at24k.resample(tone, 48000).size()), 24000.0, 1.0);
    // A target that is not float and non-interleaved yields empty results.
    const AudioConverter interleavedTarget(AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 1, true));
    EXPECT_TRUE(interleavedTarget.resampleBuffer(floatBuffer(48000, 1, 480)).empty());
}

TEST(AudioConverter, ErrorDescriptions) {
    EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
    EXPECT_STREQ(AudioConverterError::conversionFailed("bad").what(), "Audio conversion failed: bad");
    EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-12731).what(),
                 "Failed to copy samples from CMSampleBuffer (status: -12731)");
    EXPECT_STREQ(AudioConverterError::failedToCreateSourceFormat().what(),
                 "Failed to create a source audio format description for CMSampleBuffer.");
}
