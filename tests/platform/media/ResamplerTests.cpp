/*
 * Checks sample-rate conversion on generated sine tones, then the buffer that receives the result.
 * The converter tests feed a tone through process, which may be called many times, and then
 * finish, which lets out the frames the filter still holds. They compare lengths, amplitude and
 * samples between ways of cutting the input and between the buffer and vector forms. The last
 * tests cover refused constructor arguments and how a PcmBuffer grows.
 */
#include "platform/media/MediaError.h"
#include "platform/media/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tolvek::media {
namespace {

// Interleaved samples with the same value in every channel of a frame, peaking at 0.5, so a test
// can compare channels with each other.
std::vector<float> tone(double hz, double rate, std::size_t frames, unsigned channels) {
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            samples[i * channels + c] = float(0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
        }
    }
    return samples;
}

TEST(Resampler, ConvertsTenSecondsToTheExactFrameCountAtTheEnd) {
    Resampler resampler(44100, 48000, 2);
    auto input = tone(1000, 44100, 441000, 2);
    // Room for 1024 frames against some 480000 produced, so the conversion also has to grow its
    // output.
    PcmBuffer output(48000, 2, 1024);
    resampler.process(input.data(), 441000, output);
    resampler.finish(output);
    EXPECT_NEAR(double(output.frameLength()), 480000.0, 1.0);
    // Away from the edges the tone comes through at its amplitude and on both channels.
    float peak = 0;
    for (std::size_t i = 100000; i < 200000; ++i) peak = std::max(peak, std::abs(output.channel(1)[i]));
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_FLOAT_EQ(output.channel(0)[150000], output.channel(1)[150000]);
}

// The filter state carries over between calls: any way of cutting the input gives the same
// output as converting it in one go.
TEST(Resampler, PiecesJoinExactlyAsIfConvertedWhole) {
    auto input = tone(440, 44100, 60000, 1);
    Resampler whole(44100, 48000, 1);
    PcmBuffer expected(48000, 1, 0);
    whole.process(input.data(), input.size(), expected);

    Resampler pieces(44100, 48000, 1);
    PcmBuffer joined(48000, 1, 0);
    std::size_t at = 0;
    // Three rounds of each size take 3 * 17348 = 52044 frames; the call after the loops takes the
    // remaining 7956.
    for (std::size_t step : {1, 7, 512, 441, 16384, 3}) {
        for (int k = 0; k < 3 && at < input.size(); ++k) {
            std::size_t n = std::min(step, input.size() - at);
            pieces.process(input.data() + at, n, joined);
            at += n;
        }
    }
    pieces.process(input.data() + at, input.size() - at, joined);

    // Neither converter is finished, so both must be holding back the same tail for the lengths to
    // agree. Stopping here on a mismatch also keeps the loop inside both buffers.
    ASSERT_EQ(joined.frameLength(), expected.frameLength());
    for (std::size_t i = 0; i < joined.frameLength(); ++i) {
        ASSERT_NEAR(joined.channel(0)[i], expected.channel(0)[i], 1e-6) << i;
    }
    EXPECT_GT(pieces.delay(), 0.0);
}

// The plain-vector form of a one-channel converter gives the same samples as the buffer
// form, piece by piece and in one go, at both qualities.
TEST(Resampler, MonoVectorsMatchTheBufferFormAtBothQualities) {
    const auto input = tone(440, 48000, 30000, 1);
    for (const auto quality : {Resampler::Quality::high, Resampler::Quality::veryHigh}) {
        Resampler buffered(48000, 16000, 1, quality);
        PcmBuffer expected(16000, 1, 0);
        buffered.process(input.data(), input.size(), expected);
        buffered.finish(expected);

        Resampler pieces(48000, 16000, 1, quality);
        std::vector<float> joined;
        // 4097 is no multiple of the 3:1 rate ratio, so cuts fall between output frames; seven
        // full pieces leave a last one of 1321.
        for (std::size_t at = 0; at < input.size(); at += 4097) {
            const std::size_t n = std::min<std::size_t>(4097, input.size() - at);
            pieces.process(std::span(input).subspan(at, n), joined);
        }
        pieces.finish(joined);
        const auto whole = Resampler::convert(input, 48000, 16000, quality);

        ASSERT_EQ(joined.size(), expected.frameLength());
        ASSERT_EQ(whole.size(), expected.frameLength());
        EXPECT_NEAR(double(whole.size()), 10000.0, 1.0);
        for (std::size_t i = 0; i < joined.size(); ++i) {
            ASSERT_EQ(joined[i], expected.channel(0)[i]) << i;
            ASSERT_EQ(whole[i], expected.channel(0)[i]) << i;
        }
        // Once finished, a converter takes no more input.
        EXPECT_THROW(pieces.process(std::span(input).first(10), joined), MediaError);
    }
    // The vector form has no channel layout, so a two-channel converter refuses it.
    Resampler stereo(48000, 16000, 2);
    std::vector<float> out;
    EXPECT_THROW(stereo.process(std::span(input).first(10), out), MediaError);
}

TEST(Resampler, RefusesRatesWithoutAConverter) {
    for (double rate : {0.0, -48000.0, std::nan(""), double(INFINITY)}) {
        EXPECT_THROW(Resampler(rate, 48000, 1), MediaError) << rate;
    }
    // The rates are valid here, so the refusal comes from the zero channel count.
    EXPECT_THROW(Resampler(48000, 48000, 0), MediaError);
}

TEST(PcmBuffer, GrowingKeepsTheValidFrames) {
    PcmBuffer buffer(48000, 2, 3);
    for (unsigned c = 0; c < 2; ++c) {
        // Each sample's value tells its place: channel 1, frame 2 holds 12.
        for (int i = 0; i < 3; ++i) buffer.channel(c)[i] = float(c * 10 + i);
    }
    buffer.setFrameLength(3);
    buffer.reserveFrames(100);
    EXPECT_EQ(buffer.frameCapacity(), 100u);
    EXPECT_EQ(buffer.frameLength(), 3u);
    EXPECT_EQ(buffer.channel(1)[2], 12.0f);
    EXPECT_EQ(buffer.channel(0)[1], 1.0f);
    // Channels count from 0, so 2 is one past the last and gives null.
    EXPECT_EQ(buffer.channel(2), nullptr);
}

} // namespace
} // namespace tolvek::media
