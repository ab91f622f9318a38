/*
 * Checks the conversion of captured source buffers into 48 kHz mono by feeding synthetic tones and
 * constants and measuring what comes back. A source layout is accepted or refused when the
 * resampler is constructed; after that, `mono` is called once per capture cycle with a buffer list
 * and the index where the source's buffers begin. The converter keeps frames back between calls,
 * so the length checks add `converterDelay()` to the frames received rather than expecting an
 * exact count. Several tests share `runCycles`, which plays the part of the capture callback.
 */
#include "engine/Capture/MonoResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tolvek::engine {
namespace {

using media::AudioBuffer;
using media::SampleFormat;
using media::StreamFormat;

// The phase comes from the absolute frame index, not from a position within the cycle, so a tone
// cut into cycles of any length joins without a jump at the seams.
float sine(double hz, double rate, std::size_t i) { return float(std::sin(2 * std::numbers::pi * hz * double(i) / rate)); }

// The buffer is built on the vector's own storage, so the vector must stay alive and must not be
// resized until the conversion call is over.
AudioBuffer bufferOf(const std::vector<float>& samples, unsigned channels) {
    return {channels, samples.size() * sizeof(float), samples.data()};
}

// Feeds `total` source frames in cycles of `cycle` frames; returns every output sample.
template <typename MakeCycle>
std::vector<float> runCycles(MonoResampler& resampler, std::size_t total, std::size_t cycle, MakeCycle makeCycle) {
    std::vector<float> out;
    for (std::size_t at = 0; at < total; at += cycle) {
        // The last cycle may be short: 441000 frames in cycles of 40000 give eleven full cycles
        // and one of 1000. Callers keep their sample vectors outside the lambda, because the list
        // returned here still points into them.
        std::vector<AudioBuffer> list = makeCycle(at, std::min(cycle, total - at));
        // A null result adds nothing to the output, so a refused cycle shows up as missing frames
        // in the caller's length check.
        if (const media::PcmBuffer* mono = resampler.mono(list, 0)) {
            out.insert(out.end(), mono->channel(0), mono->channel(0) + mono->frameLength());
        }
    }
    return out;
}

TEST(MonoResampler, RefusesLayoutsItCannotConvertWithTheirDescription) {
    struct Case {
        StreamFormat format;
        std::optional<int> bufferCount;
        MonoResampler::Failure::Kind kind;
        std::string text;
    };
    // Interleaved audio implies one buffer and non-interleaved audio one per channel, so a
    // two-channel source expects 1 or 2 buffers depending on that flag. A `nullopt` count leaves
    // nothing to compare. The infinite rate gets past the check that stops a rate of 0 and fails
    // only when the converter is made, hence its different kind.
    const std::vector<Case> cases = {
        {{44100, 1, SampleFormat::int16, true},
         std::nullopt,
         MonoResampler::Failure::Kind::unsupportedSourceFormat,
         "unsupported source format: 1ch 44100.0Hz flags 12"},
        {{48000, 2, SampleFormat::int32, false},
         std::nullopt,
         MonoResampler::Failure::Kind::unsupportedSourceFormat,
         "unsupported source format: 2ch 48000.0Hz flags 44"},
        {{48000, 0, SampleFormat::float32, true},
         std::nullopt,
         MonoResampler::Failure::Kind::unsupportedSourceFormat,
         "unsupported source format: 0ch 48000.0Hz flags 9"},
        {{0, 1, SampleFormat::float32, true},
         std::nullopt,
         MonoResampler::Failure::Kind::unsupportedSourceFormat,
         "unsupported source format: 1ch 0.0Hz flags 9"},
        {{48000, 2, SampleFormat::float32, false},
         1,
         MonoResampler::Failure::Kind::bufferCountMismatch,
         "source format implies 2 buffers but the device layout offers 1"},
        {{48000, 2, SampleFormat::float32, true},
         2,
         MonoResampler::Failure::Kind::bufferCountMismatch,
         "source format implies 1 buffers but the device layout offers 2"},
        {{INFINITY, 1, SampleFormat::float32, true},
         std::nullopt,
         MonoResampler::Failure::Kind::converterUnavailable,
         "no converter from infHz mono to 48000Hz mono"},
    };
    for (const Case& c : cases) {
        try {
            MonoResampler resampler(c.format, c.bufferCount, 16384);
            // Reached only if the constructor did not throw; the loop goes on, so one wrongly
            // accepted layout does not hide the other cases.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const MonoResampler::Failure& failure) {
            EXPECT_EQ(failure.kind, c.kind) << c.text;
            EXPECT_EQ(std::string(failure.what()), c.text);
        }
    }
}

TEST(MonoResampler, RecordsTheSourceLayout) {
    MonoResampler resampler({44100, 2, SampleFormat::float32, false}, 2, 16384);
    EXPECT_EQ(resampler.sourceChannelCount(), 2);
    EXPECT_EQ(resampler.sourceBufferCount(), 2);
    EXPECT_FALSE(resampler.sourceIsInterleaved());
    EXPECT_EQ(resampler.sourceSampleRate(), 44100);
}

// 10 s of 44.1 kHz non-interleaved stereo, left 0.8 and right 0.2 of the same tone, in
// 441-frame cycles: the output is the average (0.5 of the tone) at 48 kHz, 480000 frames
// but for what the converter still holds back.
TEST(MonoResampler, AveragesStereoThenResamplesToFortyEightKilohertz) {
    MonoResampler resampler({44100, 2, SampleFormat::float32, false}, 2, 16384);
    std::vector<float> left, right;
    auto out = runCycles(resampler, 441000, 441, [&](std::size_t at, std::size_t n) {
        left.resize(n);
        right.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            left[i] = 0.8f * sine(1000, 44100, at + i);
            right[i] = 0.2f * sine(1000, 44100, at + i);
        }
        return std::vector<AudioBuffer>{bufferOf(left, 1), bufferOf(right, 1)};
    });
    // Read after the last cycle, since it has to describe the frames still held back at that
    // point. 441000 source frames become 441000 * 48000 / 44100 = 480000.
    const double delay = resampler.converterDelay();
    EXPECT_GT(delay, 0.0);
    EXPECT_LE(out.size(), 480000u);
    EXPECT_NEAR(double(out.size()) + delay, 480000.0, 1.0);

    float peak = 0;
    // The window runs from about 2.1 s to 4.2 s, far from the start, where the filter has not
    // settled. The expected peak is (0.8 + 0.2) / 2 = 0.5; taking one channel alone would give 0.8
    // or 0.2, and a plain sum 1.0.
    for (std::size_t i = 100000; i < 200000; ++i) peak = std::max(peak, std::abs(out[i]));
    EXPECT_NEAR(peak, 0.5f, 0.005f);
    // A 1 kHz tone at 48 kHz repeats every 48 frames.
    EXPECT_NEAR(out[150000], out[150048], 1e-3);
}

TEST(MonoResampler, InterleavedFramesAreAveragedByTheBuffersOwnChannelCount) {
    struct Case {
        unsigned bufferChannels;
        std::vector<float> frames; // interleaved as the buffer says
        float expected;            // every output sample once the filter settled
    };
    // The format says two channels throughout, yet the divisor follows the buffer: three channels
    // give (0.3 + 0.3 - 0.3) / 3 = 0.1. A buffer that claims 0 channels is read as mono, so 0.25
    // comes out as 0.25.
    for (const Case& c :
         {Case{2, {0.9f, 0.1f}, 0.5f}, Case{3, {0.3f, 0.3f, -0.3f}, 0.1f}, Case{0, {0.25f}, 0.25f}, Case{1, {-0.5f}, -0.5f}}) {
        SCOPED_TRACE(c.bufferChannels);
        MonoResampler resampler({48000, 2, SampleFormat::float32, true}, std::nullopt, 16384);
        std::vector<float> cycle;
        // Repeats the frame 4800 times, so five cycles make the 24000 frames expected below
        // whatever the channel count.
        for (int i = 0; i < 4800; ++i) cycle.insert(cycle.end(), c.frames.begin(), c.frames.end());
        std::vector<float> out;
        for (int k = 0; k < 5; ++k) {
            std::vector<AudioBuffer> list{bufferOf(cycle, c.bufferChannels)};
            const media::PcmBuffer* mono = resampler.mono(list, 0);
            ASSERT_NE(mono, nullptr);
            out.insert(out.end(), mono->channel(0), mono->channel(0) + mono->frameLength());
        }
        // A constant goes through at 48 kHz unchanged.
        EXPECT_LE(out.size(), 24000u);
        EXPECT_NEAR(out.size() + resampler.converterDelay(), 24000.0, 1.0);
        // Looks near the end, where the filter has long settled on the constant.
        EXPECT_NEAR(out[out.size() - 100], c.expected, 1e-4);
    }
}

TEST(MonoResampler, TakesTheSourceBuffersFromWhereTheLayoutPutsThem) {
    MonoResampler resampler({48000, 2, SampleFormat::float32, false}, 2, 16384);
    std::vector<float> other(4800, 0.9f), left(4800, 0.4f), right(3000, 0.2f);
    // The first buffer belongs to something else in the layout. If the index were ignored, the
    // result would be (0.9 + 0.4) / 2 = 0.65 instead of 0.3.
    std::vector<AudioBuffer> list{bufferOf(other, 1), bufferOf(left, 1), bufferOf(right, 1)};
    std::size_t frames = 0;
    float last = 0;
    for (int k = 0; k < 4; ++k) {
        const media::PcmBuffer* mono = resampler.mono(list, 1);
        ASSERT_NE(mono, nullptr);
        frames += mono->frameLength();
        last = mono->channel(0)[mono->frameLength() - 1];
    }
    // The shorter buffer decides: 3000 frames a cycle, (0.4 + 0.2) / 2.
    EXPECT_NEAR(frames + resampler.converterDelay(), 12000.0, 1.0);
    EXPECT_NEAR(last, 0.3f, 1e-4);

    EXPECT_EQ(resampler.mono(list, 2), nullptr); // too few buffers after it
    EXPECT_EQ(resampler.mono(list, -1), nullptr);
    // Claims 4800 frames but has no data pointer, so the size alone must not be enough for a cycle
    // to be converted.
    AudioBuffer empty{1, 4800 * sizeof(float), nullptr};
    std::vector<AudioBuffer> missing{bufferOf(left, 1), empty};
    EXPECT_EQ(resampler.mono(missing, 0), nullptr);
}

// Cycles longer than the buffers were sized for are converted whole, never cut.
TEST(MonoResampler, ConvertsCyclesLongerThanItsMaximumInFull) {
    // Runs the same 10 s tone through a new resampler each time, so the two runs differ only in
    // cycle length and share no converter state.
    auto stream = [](std::size_t cycle, std::uint32_t maximum) {
        MonoResampler resampler({44100, 1, SampleFormat::float32, true}, std::nullopt, maximum);
        std::vector<float> samples;
        auto out = runCycles(resampler, 441000, cycle, [&](std::size_t at, std::size_t n) {
            samples.resize(n);
            for (std::size_t i = 0; i < n; ++i) samples[i] = 0.5f * sine(440, 44100, at + i);
            return std::vector<AudioBuffer>{bufferOf(samples, 1)};
        });
        return std::make_pair(out, resampler.converterDelay());
    };
    auto [reference, referenceDelay] = stream(441, 16384);
    // 40000 frames exceed the stated maximum of 16384 more than twice over, so a resampler that
    // cut each cycle at its maximum would come out far short of 480000.
    auto [long_, longDelay] = stream(40000, 16384);
    EXPECT_NEAR(long_.size() + longDelay, 480000.0, 1.0);
    // The long run may hold one more sample than the reference. This bound, together with the loop
    // stopping before the last sample, keeps `reference[i]` in range; steps of 997 compare about
    // 480 places spread over the whole stream.
    ASSERT_LE(long_.size(), reference.size() + 1);
    for (std::size_t i = 0; i + 1 < long_.size(); i += 997) ASSERT_NEAR(long_[i], reference[i], 1e-5) << i;
}

} // namespace
} // namespace tolvek::engine
