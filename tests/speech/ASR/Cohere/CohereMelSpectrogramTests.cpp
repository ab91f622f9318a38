/*
 * Checks the mel features against a slow reference written from the definition. Seeded noise goes
 * both through CohereMelSpectrogram and through a double-precision DFT with its own filter bank,
 * and the largest gap between the two must stay under a tolerance. Further tests fix the frame
 * counts, the padding to a set length, the cases where normalisation has nothing to divide by, and
 * the configurations that are refused. The reference assumes a 512-point FFT and squared
 * magnitudes, so it holds for configurations that share both.
 */
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/ASR/Cohere/CohereMelSpectrogram.h"
#include "tests/support/ConfigRules.h"
#include "tools/modelgen/ModelBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace kelvane;
using Config = CohereMelSpectrogram::Config;

namespace {

// The values are positional, in the order the description in the last test prints them:
// sampleRate, winLength, hopLength, nMels, fMin, fMax, preemph, magPower, logZeroGuard,
// cmvnEpsilon. That test also ties them to the struct's defaults, so changing one side alone
// fails.
Config cohereConfig() { return Config{16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.960464477539063e-08f, 1e-5f}; }

std::vector<float> noise(std::size_t count, std::uint64_t seed) {
    tolvek::modelgen::Random random(seed);
    return random.uniform(count, -0.5f, 0.5f);
}

// The Slaney filter bank written out from its definition, in double precision.
std::vector<std::vector<double>> referenceBank(const Config& c, int nFFT) {
    // The scale is linear up to 1000 Hz and logarithmic above, and both branches meet at mel 15,
    // since 1000 / (200 / 3) = 15. 6400 Hz lands on 15 + 27 = 42.
    const auto toMel = [](double f) { return f >= 1000.0 ? 15.0 + std::log(f / 1000.0) / (std::log(6.4) / 27.0) : f / (200.0 / 3.0); };
    const auto toHz = [](double m) { return m >= 15.0 ? 1000.0 * std::exp((m - 15.0) * (std::log(6.4) / 27.0)) : m * (200.0 / 3.0); };
    const int bins = nFFT / 2 + 1;
    // A band needs a left, a centre and a right point, so 128 bands take 130 points, and
    // neighbouring triangles overlap by sharing two of them.
    std::vector<double> points(static_cast<std::size_t>(c.nMels + 2));
    for (int i = 0; i < c.nMels + 2; ++i)
        points[static_cast<std::size_t>(i)] = toHz(toMel(c.fMin) + i * (toMel(c.fMax) - toMel(c.fMin)) / (c.nMels + 1));
    std::vector<std::vector<double>> bank(static_cast<std::size_t>(c.nMels), std::vector<double>(static_cast<std::size_t>(bins), 0.0));
    for (int m = 0; m < c.nMels; ++m) {
        const double left = points[static_cast<std::size_t>(m)], centre = points[static_cast<std::size_t>(m + 1)],
                     right = points[static_cast<std::size_t>(m + 2)];
        for (int k = 0; k < bins; ++k) {
            // With 16000 Hz and 512 points the bins lie 31.25 Hz apart, and the last one, k = 256,
            // is at 8000 Hz.
            const double f = static_cast<double>(c.sampleRate) * k / nFFT;
            double w = 0;
            // The centre belongs to the rising side, where it gives exactly 1. Bins outside the
            // triangle keep 0. Both divisions rely on fMax being above fMin, which keeps the
            // points strictly increasing.
            if (f >= left && f <= centre) w = (f - left) / (centre - left);
            else if (f > centre && f <= right) w = (right - f) / (right - centre);
            // Dividing by half the width gives each triangle an area of 1 in Hz, so wide high
            // bands do not outweigh narrow low ones. Band 0 spans about 0 to 46.8 Hz, so bin 1 at
            // 31.25 Hz gets 0.664 * 2 / 46.8, about 0.028.
            bank[static_cast<std::size_t>(m)][static_cast<std::size_t>(k)] = w * 2.0 / (right - left);
        }
    }
    return bank;
}

// The features from their definition with a plain DFT, in double precision: rows of frames,
// normalised per band when `normalise`.
std::vector<std::vector<double>> reference(const std::vector<float>& audio, const Config& c, bool normalise) {
    const int n = static_cast<int>(audio.size());
    // This is the FFT size for a 400-sample window, the one cohereConfig uses. It is not derived
    // from winLength, and a window longer than 512 would start at a negative index below.
    constexpr int N = 512;
    // Half an FFT of zeros on either side centres frame t on sample t * hopLength. It also keeps
    // the last frame in bounds: t * hopLength is at most n, so the read ends by n + N.
    std::vector<double> signal(static_cast<std::size_t>(n + N), 0.0);
    // Pre-emphasis runs on the audio itself, not on the padding. The first sample has no
    // predecessor and stays unchanged.
    for (int i = 0; i < n; ++i)
        signal[static_cast<std::size_t>(N / 2 + i)] =
            i == 0 ? audio[0]
                   : audio[static_cast<std::size_t>(i)] - static_cast<double>(c.preemph) * audio[static_cast<std::size_t>(i - 1)];
    // A symmetric Hann window, hence the divisor winLength - 1, with zeros at both of its ends. It
    // sits in the middle of the FFT frame: 400 samples leave (512 - 400) / 2 = 56 zeros on either
    // side.
    std::vector<double> window(N, 0.0);
    for (int i = 0; i < c.winLength; ++i)
        window[static_cast<std::size_t>((N - c.winLength) / 2 + i)] =
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / (c.winLength - 1)));
    const int frames = n / c.hopLength + 1;
    const auto bank = referenceBank(c, N);
    std::vector<std::vector<double>> mel(static_cast<std::size_t>(c.nMels),
                                         std::vector<double>(static_cast<std::size_t>(frames), 0.0));
    for (int t = 0; t < frames; ++t) {
        std::vector<double> power(N / 2 + 1);
        // The signal is real, so bins above N / 2 would mirror those below and are left out.
        for (int k = 0; k <= N / 2; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < N; ++j) {
                const double x = signal[static_cast<std::size_t>(t * c.hopLength + j)] * window[static_cast<std::size_t>(j)];
                re += x * std::cos(2.0 * std::numbers::pi * k * j / N);
                im -= x * std::sin(2.0 * std::numbers::pi * k * j / N);
            }
            // The squared magnitude stands for a magPower of 2. The field itself is not read here,
            // so another exponent would need a change on this line.
            power[static_cast<std::size_t>(k)] = re * re + im * im;
        }
        for (int m = 0; m < c.nMels; ++m) {
            double energy = 0;
            for (int k = 0; k <= N / 2; ++k)
                energy += bank[static_cast<std::size_t>(m)][static_cast<std::size_t>(k)] * power[static_cast<std::size_t>(k)];
            // The guard keeps the logarithm finite for silence: zero energy gives ln(5.96e-8),
            // about -16.6.
            mel[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = std::log(static_cast<double>(c.logZeroGuard) + energy);
        }
    }
    // One fewer than the frames computed: 16000 samples give 101 frames, of which 100 are valid.
    // The extra frame takes no part in the mean or deviation.
    const int valid = n / c.hopLength;
    for (auto& row : mel) {
        // A single valid frame has no spread to measure, and valid - 1 would be a zero divisor, so
        // its log energies stay as they are.
        if (normalise && valid >= 2) {
            double mean = 0, squares = 0;
            for (int t = 0; t < valid; ++t) mean += row[static_cast<std::size_t>(t)];
            mean /= valid;
            for (int t = 0; t < valid; ++t)
                squares += (row[static_cast<std::size_t>(t)] - mean) * (row[static_cast<std::size_t>(t)] - mean);
            // The sample deviation, divided by valid - 1. Values 1 and 3 have mean 2 and deviation
            // 1.414, so they become about -0.707 and 0.707.
            const double deviation = std::sqrt(squares / (valid - 1));
            for (int t = 0; t < valid; ++t)
                row[static_cast<std::size_t>(t)] = (row[static_cast<std::size_t>(t)] - mean) / (deviation + c.cmvnEpsilon);
        }
        // Frames past the valid ones are zeroed even when the row was not normalised.
        for (int t = valid; t < frames; ++t) row[static_cast<std::size_t>(t)] = 0.0;
    }
    return mel;
}

// The bounds come from `expected`, so `mel` must have at least as many rows and frames.
double largestDifference(const std::vector<std::vector<float>>& mel, const std::vector<std::vector<double>>& expected) {
    double largest = 0;
    for (std::size_t m = 0; m < expected.size(); ++m)
        for (std::size_t t = 0; t < expected[m].size(); ++t) largest = std::max(largest, std::abs(mel[m][t] - expected[m][t]));
    return largest;
}

} // namespace

TEST(CohereMelSpectrogramTest, FrameCountsAndValidFrames) {
    CohereMelSpectrogram mel(cohereConfig());
    EXPECT_EQ(mel.nFFT(), 512);
    struct Case {
        std::size_t samples;
        std::size_t frames;
        int valid;
    };
    // The cases sit on either side of one hop: 159 samples give no valid frame, 160 give the
    // first. Empty audio still yields one frame, which must then be zero. 560000 samples are 35 s.
    const Case cases[] = {{0, 1, 0}, {159, 1, 0}, {160, 2, 1}, {16000, 101, 100}, {560000, 3501, 3500}};
    for (const Case& c : cases) {
        const auto output = mel.compute(std::vector<float>(c.samples, 0.25f));
        ASSERT_EQ(output.mel.size(), 128u);
        EXPECT_EQ(output.mel[0].size(), c.frames) << c.samples;
        EXPECT_EQ(output.validFrames, c.valid) << c.samples;
        EXPECT_EQ(mel.validFrameCount(static_cast<std::int64_t>(c.samples)), c.valid);
        bool tailZero = true;
        for (const auto& row : output.mel)
            for (std::size_t t = static_cast<std::size_t>(c.valid); t < row.size(); ++t) tailZero = tailZero && row[t] == 0.0f;
        EXPECT_TRUE(tailZero) << c.samples;
        // Only the last case is longer than the target, 3501 frames cut to 3500; the others are
        // extended.
        const auto [padded, featureLength] = CohereMelSpectrogram::padOrTruncate(output.mel, output.validFrames, 3500);
        EXPECT_EQ(padded[127].size(), 3500u);
        EXPECT_EQ(featureLength, std::min(3500, c.valid));
    }
    EXPECT_EQ(mel.validFrameCount(-5), 0);
}

TEST(CohereMelSpectrogramTest, PadOrTruncateBringsRowsToTheFixedLength) {
    struct Case {
        std::vector<std::vector<float>> rows;
        int valid, fixed;
        std::vector<std::vector<float>> out;
        int featureLength;
    };
    // An empty input has length 0 whatever count is claimed. Otherwise the length is the smaller
    // of the valid count and the fixed length, so 3 valid frames cut to 2 report 2, and padding 2
    // frames to 4 still reports 2. A fixed length of 0 keeps both rows, but empty.
    const Case cases[] = {
        {{}, 5, 3, {}, 0},
        {{{1, 2, 3}, {4, 5, 6}}, 2, 3, {{1, 2, 3}, {4, 5, 6}}, 2},
        {{{1, 2, 3}, {4, 5, 6}}, 3, 2, {{1, 2}, {4, 5}}, 2},
        {{{1, 2}, {4, 5}}, 2, 4, {{1, 2, 0, 0}, {4, 5, 0, 0}}, 2},
        {{{1, 2}, {4, 5}}, 9, 0, {{}, {}}, 0},
    };
    for (const Case& c : cases) {
        const auto [rows, featureLength] = CohereMelSpectrogram::padOrTruncate(c.rows, c.valid, c.fixed);
        EXPECT_EQ(rows, c.out);
        EXPECT_EQ(featureLength, c.featureLength);
    }
}

TEST(CohereMelSpectrogramTest, MatchesAPlainDftReferenceIncludingItsScale) {
    const Config config = cohereConfig();
    CohereMelSpectrogram mel(config);
    // Half a second: normalised features.
    const auto audio = noise(8000, 3);
    // Normalisation hides a wrong overall scale: a common factor in the energies adds a constant
    // to the logs, and subtracting the mean removes it again. The single-frame check below covers
    // that gap.
    EXPECT_LT(largestDifference(mel.compute(audio).mel, reference(audio, config, true)), 1e-4);
    // One valid frame keeps its log energies unnormalised, so the spectrum's scale shows:
    // a factor of 2 in the magnitudes would move every value by ln 4. (The weakest bands,
    // far below the strongest after pre-emphasis, carry the single-precision FFT's error.)
    for (const float level : {1.0f, 1e-3f}) {
        // 300 samples make 300 / 160 = 1 valid frame. The level 1e-3 lowers the energies by a
        // factor of a million, so logZeroGuard weighs more in the result.
        std::vector<float> quiet = noise(300, 5);
        for (float& x : quiet) x *= level;
        const auto output = mel.compute(quiet);
        ASSERT_EQ(output.validFrames, 1);
        const auto expected = reference(quiet, config, false);
        double largest = 0;
        for (std::size_t m = 0; m < 128; ++m) largest = std::max(largest, std::abs(output.mel[m][0] - expected[m][0]));
        EXPECT_LT(largest, 1e-3) << level;
    }
}

TEST(CohereMelSpectrogramTest, NormalisationEdgeCases) {
    Config config = cohereConfig();
    // A constant signal without pre-emphasis has equal frames inside the audio: deviation 0.
    config.preemph = 0.0f;
    CohereMelSpectrogram flat(config);
    // Silence makes the frames equal even at the edges, where a nonzero constant would differ from
    // the zero padding. The expected value is 0 / cmvnEpsilon = 0, not NaN.
    const auto constant = flat.compute(std::vector<float>(3200, 0.0f));
    EXPECT_EQ(constant.validFrames, 20);
    for (const auto& row : constant.mel)
        for (const float value : row) EXPECT_EQ(value, 0.0f);
    // A single sample is left as it is by pre-emphasis.
    CohereMelSpectrogram one(cohereConfig());
    EXPECT_EQ(one.compute({0.5f}).validFrames, 0);
}

TEST(CohereMelSpectrogramTest, RefusesAZeroHopAndAWindowTooShortForAnFft) {
    Config config = cohereConfig();
    config.hopLength = 0;
    try {
        CohereMelSpectrogram mel(config);
        FAIL() << "a hop of 0 was accepted";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.errorCase(), CohereAsrError::Case::invalidInput);
        EXPECT_STREQ(error.what(), "Invalid input: hopLength must be at least 1");
    }
    config.hopLength = -3;
    EXPECT_THROW(CohereMelSpectrogram{config}, CohereAsrError);
    // Starting afresh restores a legal hop, so the window length is the one thing left to refuse.
    config = cohereConfig();
    config.winLength = 1;
    try {
        CohereMelSpectrogram mel(config);
        FAIL() << "an FFT of 1 point was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "vDSP.FFT setup failed for n=1");
    }
    // One sample more than 512 needs the next power of two.
    config.winLength = 513;
    EXPECT_EQ(CohereMelSpectrogram(config).nFFT(), 1024);
}

TEST(CohereMelSpectrogramTest, ConfigDefaultsAreTheFrontEndsAndValidateNamesTheField) {
    const Config defaults;
    EXPECT_EQ(defaults.description(), cohereConfig().description());
    EXPECT_EQ(defaults.description(), "CohereMelSpectrogram::Config(sampleRate=16000, winLength=400, hopLength=160, nMels=128, "
                                      "fMin=0.0, fMax=8000.0, preemph=0.97, magPower=2.0, logZeroGuard=5.9604645e-08, "
                                      "cmvnEpsilon=1e-05)");
    // Equal limits leave no frequency range. The NaN is set in fMin but expected under fMax,
    // because the two are judged together and comparisons with NaN are false.
    tolvek::testing::expectRules<CohereAsrError>(defaults, std::vector<tolvek::testing::ConfigRule<Config>>{
                                                               {"hopLength", [](auto& c) { c.hopLength = 0; }},
                                                               {"fMax", [](auto& c) { c.fMax = c.fMin; }},
                                                               {"fMax", [](auto& c) { c.fMin = NAN; }},
                                                           });
}
