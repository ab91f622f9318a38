/*
 * Checks the mel spectrogram against stored reference values and then pins frame counts, padding,
 * layouts, window and filterbank. The inputs come from a formula, so each run sees the same
 * samples. Three result forms are compared: computeFlat stores band by band, computeFlatTransposed
 * frame by frame, and compute returns nested vectors of batch, band and frame without centre
 * padding. In the flat forms melLength counts the real frames and numFrames the stored ones, and
 * the band-major index must step by numFrames.
 */
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/BuildPaths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

using kelvane::AudioMelSpectrogram;
using Mode = AudioMelSpectrogram::PaddingMode;

namespace {

// White noise in [-0.5, 0.5) from the index alone (the 32-bit MurmurHash3 finaliser).
double noise(std::uint32_t h) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on each platform. Index
    // 0 stays 0 through the mixing and gives -0.5.
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return static_cast<double>(h) / 4294967296.0 - 0.5;
}

// The signal of tools/mel-reference/mel_reference.py, rounded to float.
std::vector<float> referenceSignal(std::size_t length) {
    std::vector<float> out(length);
    for (std::size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / 16000.0;
        const double x = 0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.15 * std::sin(2 * M_PI * 2000.5 * t + 0.3) +
                         0.08 * std::sin(2 * M_PI * 5555.0 * t) + 0.5 * noise(static_cast<std::uint32_t>(n));
        // The sum is formed in double and rounded once at the end; rounding the terms earlier
        // would drift from the reference input.
        out[n] = static_cast<float>(x);
    }
    return out;
}

nlohmann::json loadGolden() {
    // The path starts from the source directory, so the test does not depend on the working
    // directory. If the file cannot be opened, parse throws on the empty input.
    std::ifstream in(tolvek::testing::sourceDir() + "/tests/speech/Shared/fixtures/mel_golden.json");
    return nlohmann::json::parse(in);
}

} // namespace

TEST(AudioMelSpectrogram, MatchesTheDoublePrecisionReference) {
    const nlohmann::json golden = loadGolden();
    for (const auto& c : golden["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        AudioMelSpectrogram::Parameters p;
        p.sampleRate = c["sampleRate"];
        p.nMels = c["nMels"];
        p.nFFT = c["nFFT"];
        p.hopLength = c["hopLength"];
        p.winLength = c["winLength"];
        p.preemph = c["preemph"].get<float>();
        p.logFloor = c["logFloor"].get<float>();
        p.logFloorMode = c["additive"] ? AudioMelSpectrogram::LogFloorMode::additive : AudioMelSpectrogram::LogFloorMode::clamped;
        p.windowPeriodic = c["periodic"];
        AudioMelSpectrogram mel(p);
        const auto audio = referenceSignal(c["length"]);
        const float last = c["lastAudioSample"].get<float>();
        const bool center = c["center"];
        // Centre padding is checked in both layouts; the band-major one with computeFlat.
        const auto transposed = mel.computeFlatTransposed(audio, last, center ? Mode::center : Mode::prePadded);
        // In pre-padded cases this result stays empty, and the check on center below keeps it from
        // being indexed.
        const auto flat = center ? mel.computeFlat(audio, last) : AudioMelSpectrogram::FlatResult{};
        // JSON keys are text, so the frame index has to be parsed; a case may list a selection of
        // frames instead of the full range.
        for (const auto& [frameText, bands] : c["frames"].items()) {
            const int t = std::stoi(frameText);
            for (int b = 0; b < p.nMels; ++b) {
                const double expected = bands[b];
                ASSERT_NEAR(transposed.mel[t * p.nMels + b], expected, 1e-4) << "frame " << t << " band " << b;
                if (center) {
                    ASSERT_NEAR(flat.mel[b * flat.numFrames + t], expected, 1e-4);
                }
            }
        }
    }
}

TEST(AudioMelSpectrogram, FrameCountsOfTheFlatForms) {
    struct Case {
        std::size_t samples;
        int padTo;
        int melLength;
        int numFrames;
    };
    // The counts fit (samples + 512 - 400) / 160 + 1 in whole numbers: 300 samples give 412 / 160
    // + 1 = 3 and 16000 give 101. Empty audio is the exception, with no real frame but one stored
    // frame of zeros. With padTo at 8 the stored count goes up to the next multiple, 101 to 104,
    // while melLength stays at 101.
    const Case cases[] = {{16000, 1, 101, 101}, {300, 1, 3, 3}, {0, 1, 0, 1}, {16000, 8, 101, 104}, {1, 1, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        AudioMelSpectrogram::Parameters p;
        p.padTo = c.padTo;
        AudioMelSpectrogram mel(p);
        const auto audio = referenceSignal(c.samples);
        const auto flat = mel.computeFlat(audio);
        const auto transposed = mel.computeFlatTransposed(audio);
        for (const auto* r : {&flat, &transposed}) {
            EXPECT_EQ(r->melLength, c.melLength);
            EXPECT_EQ(r->numFrames, c.numFrames);
            EXPECT_EQ(r->mel.size(), 128u * c.numFrames);
        }
        if (c.melLength == 0) {
            EXPECT_EQ(flat.mel, std::vector<float>(128, 0.0f));
            continue;
        }
        // Padding frames are exactly zero, not the log floor; real frames are not.
        for (int b = 0; b < 128; ++b) {
            for (int t = 0; t < c.numFrames; ++t) {
                const bool padding = t >= c.melLength;
                // The comparison works in both directions: a padding frame must be zero and a real
                // frame must not be.
                EXPECT_EQ(flat.mel[b * c.numFrames + t] == 0.0f, padding) << b << "," << t;
                EXPECT_EQ(transposed.mel[t * 128 + b] == 0.0f, padding) << b << "," << t;
            }
        }
    }
}

TEST(AudioMelSpectrogram, PrePaddedAndExpectedFrameCounts) {
    AudioMelSpectrogram mel;
    // (300 - 512) / 160 + 1 truncates to 0 frames; from 353 samples on the division
    // truncates to one frame that reaches past the audio.
    const auto shortAudio = referenceSignal(300);
    const auto none = mel.computeFlatTransposed(shortAudio, 0, Mode::prePadded);
    EXPECT_EQ(none.melLength, 0);
    EXPECT_EQ(none.numFrames, 1);

    // The last argument forces the frame count. Frame 5 starts at sample 5 * 160 = 800, well past
    // the 300 samples, while frame 0 still covers audio.
    const auto forced = mel.computeFlatTransposed(shortAudio, 0, Mode::prePadded, 6);
    EXPECT_EQ(forced.melLength, 6);
    // Frames wholly past the audio are silence: ln(logFloor) in every band.
    const float silence = std::log(mel.logFloor());
    for (int b = 0; b < 128; ++b) {
        EXPECT_FLOAT_EQ(forced.mel[5 * 128 + b], silence);
        EXPECT_NE(forced.mel[0 * 128 + b], silence);
    }
}

// The carried sample enters pre-emphasis as the predecessor of sample 0, so it changes that one
// filtered value. Behind 256 samples of centre padding, the frames starting at 0 and 160 reach it,
// but frame 2, starting at 320, does not.
TEST(AudioMelSpectrogram, LastAudioSampleOnlyTouchesTheFramesCoveringTheFirstSample) {
    AudioMelSpectrogram mel;
    const auto audio = referenceSignal(3200);
    const auto fresh = mel.computeFlatTransposed(audio, 0.0f);
    const auto carried = mel.computeFlatTransposed(audio, 0.8f);
    for (int t = 0; t < fresh.melLength; ++t) {
        bool differs = false;
        for (int b = 0; b < 128; ++b) differs |= fresh.mel[t * 128 + b] != carried.mel[t * 128 + b];
        EXPECT_EQ(differs, t < 2) << "frame " << t;
    }
}

// Without pre-emphasis the two layouts must agree bit for bit, hence the exact comparison instead
// of a tolerance.
TEST(AudioMelSpectrogram, FlatLayoutsAgreeAndPreEmphasisZeroIsACopy) {
    AudioMelSpectrogram::Parameters p;
    p.preemph = 0;
    AudioMelSpectrogram mel(p);
    const auto audio = referenceSignal(2400);
    const auto flat = mel.computeFlat(audio, 0.5f);
    const auto transposed = mel.computeFlatTransposed(audio, 0.5f);
    ASSERT_EQ(flat.melLength, transposed.melLength);
    for (int t = 0; t < flat.melLength; ++t)
        for (int b = 0; b < 128; ++b) ASSERT_EQ(flat.mel[b * flat.numFrames + t], transposed.mel[t * 128 + b]);
}

TEST(AudioMelSpectrogram, ComputeFramesFromTheStartWithoutPadding) {
    AudioMelSpectrogram::Parameters p;
    // Turning pre-emphasis off keeps the cut made below from mattering, as the first sample after
    // it would otherwise have a different predecessor.
    p.preemph = 0;
    AudioMelSpectrogram mel(p);
    const auto audio = referenceSignal(2000);
    const auto plain = mel.compute(audio);
    // Here the count follows the window length: (2000 - 400) / 160 + 1 = 11.
    ASSERT_EQ(plain.melLength, (2000 - 400) / 160 + 1);
    ASSERT_EQ(plain.mel.size(), 1u);
    ASSERT_EQ(plain.mel[0].size(), 128u);
    // The flat form windows at offset (nFFT - winLength) / 2 inside the frame; the power
    // spectrum does not see where the window sits, so compute() of the audio advanced by
    // that offset matches the pre-padded frames.
    const int offset = (512 - 400) / 2;
    // Dropping 56 samples leaves 1944 and so (1944 - 400) / 160 + 1 = 10 frames, the same as (2000
    // - 512) / 160 + 1 for the pre-padded form, so the loop stays inside both results.
    const auto shifted = mel.compute(std::span(audio).subspan(offset));
    const auto flat = mel.computeFlatTransposed(audio, 0, Mode::prePadded);
    for (int t = 0; t < flat.melLength; ++t)
        for (int b = 0; b < 128; ++b) ASSERT_NEAR(shifted.mel[0][b][t], flat.mel[t * 128 + b], 1e-3);

    // 100 samples are less than one window, so compute returns no frames and an empty result,
    // unlike the flat forms, which still store one frame.
    EXPECT_EQ(mel.compute(std::span(audio).first(100)).melLength, 0);
    EXPECT_TRUE(mel.compute(std::span(audio).first(100)).mel.empty());
}

TEST(AudioMelSpectrogram, DefaultsWindowAndFilterbank) {
    AudioMelSpectrogram mel;
    EXPECT_EQ(mel.fMin(), 0.0f);
    EXPECT_EQ(mel.padValue(), 0.0f);
    EXPECT_EQ(mel.fMax(), 8000.0f);
    const auto window = mel.getHannWindow();
    ASSERT_EQ(window.size(), 400u);
    EXPECT_EQ(window[0], 0.0f);
    // Both ends being zero marks the default window as symmetric.
    EXPECT_NEAR(window[399], 0.0f, 1e-6);
    // A periodic window of length 4 peaks at index 2 with 0.5 - 0.5 * cos(pi) = 1; the symmetric
    // one would give 0.75 there.
    const auto periodic = AudioMelSpectrogram::createHannWindow(4, true);
    EXPECT_NEAR(periodic[2], 1.0f, 1e-6);
    const auto bank = mel.getFilterbank();
    ASSERT_EQ(bank.size(), 128u);
    // 512 / 2 + 1 bins, spaced 16000 / 512 = 31.25 Hz apart.
    ASSERT_EQ(bank[0].size(), 257u);
    // Area normalisation: each triangle has area 1 in hertz, so the weights of a band
    // wide enough to span many bins sum to about 1 / (bin spacing).
    for (std::size_t band = 80; band < 128; ++band) {
        float sum = 0;
        for (float w : bank[band]) sum += w;
        // Multiplying the sum by the 31.25 Hz spacing approximates the triangle's area. Narrow low
        // bands cover too few bins for that to come near 1, so the loop starts at band 80.
        EXPECT_NEAR(sum * 16000.0f / 512.0f, 1.0f, 0.05f) << band;
    }
    // The top band ends at 8 kHz with weight 0 there; the bottom band stays near 0 Hz.
    EXPECT_GT(bank[127][250], 0.0f);
    // Bin 256 lies at 256 * 31.25 = 8000 Hz, the upper edge, while bin 250 at 7812.5 Hz is still
    // inside the top triangle.
    EXPECT_NEAR(bank[127][256], 0.0f, 1e-6);
    EXPECT_EQ(bank[0][10], 0.0f);
}
