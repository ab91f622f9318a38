/*
 * Checks the log-mel front end at three levels: the window and filter tables an extractor holds,
 * the reflect padding, and the output for whole signals. The expected layout hangs on one set of
 * constants: 2048-sample frames, a 1200-sample window, a hop of 300 and 80 bands over 1025 bins.
 * The last test recomputes one frame with a plain DFT but borrows the extractor's own window,
 * padding and filter bank, so it relies on the first two tests to pin those down.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kelvane {
namespace {

namespace C = StyleTTS2Constants;

StyleTTS2MelExtractor standardExtractor() {
    return StyleTTS2MelExtractor(C::melNFFT, C::melWinLength, C::melHopLength, C::melNMels, C::melFilterSampleRate, C::melLogMean,
                                 C::melLogStd, C::melLogEpsilon);
}

TEST(StyleTTS2MelExtractor, WindowAndFilterBankFollowTheQuotedLayout) {
    const auto extractor = standardExtractor();
    EXPECT_EQ(extractor.nFreqBins(), 1025);
    EXPECT_EQ(extractor.log2N(), 11u);
    const auto& window = extractor.window();
    ASSERT_EQ(window.size(), 2048u);
    // The 1200 window samples sit centred in 2048, leaving (2048 - 1200) / 2 = 424 zeros on each
    // side. Index 1623 is therefore the last live sample and 1624 the first padding zero.
    EXPECT_EQ(window[423], 0.0f);
    EXPECT_EQ(window[424], 0.0f) << "the periodic window starts at 0";
    EXPECT_GT(window[425], 0.0f);
    EXPECT_GT(window[1623], 0.0f);
    EXPECT_EQ(window[1624], 0.0f);
    EXPECT_NEAR(window[424 + 600], 1.0f, 1e-6) << "peak in the middle of the 1200 samples";

    const auto& bank = extractor.melFilterbankFlat();
    ASSERT_EQ(bank.size(), 80u * 1025u);
    // The triangle climbs 0.353 per bin and falls 0.342, peaking between bins 2 and 3, so no bin
    // reaches 1.
    const std::vector<float> band0{0.0f, 0.353f, 0.706f, 0.942f, 0.600f, 0.258f, 0.0f};
    for (std::size_t k = 0; k < band0.size(); ++k) EXPECT_NEAR(bank[k], band0[k], 1e-3) << "band 0 bin " << k;
    const float* band79 = bank.data() + 79 * 1025;
    EXPECT_GT(band79[1023], 0.0f);
    EXPECT_NEAR(band79[1024], 0.0f, 1e-4) << "band 79 ends at bin 1024 (8000 Hz on the 16 kHz scale)";
}

TEST(StyleTTS2MelExtractor, ReflectPadMirrorsWithoutTheEdgeAndClampsShortSignals) {
    std::vector<float> x(1000);
    for (int i = 0; i < 1000; ++i) x[i] = static_cast<float>(i);
    const auto padded = StyleTTS2MelExtractor::reflectPad(x, 1024);
    ASSERT_EQ(padded.size(), 3048u);
    // Left of the signal, padded[k] is x[1024 - k]: k = 26 gives x[998], and k below 25 would run
    // past x[999], so the last sample repeats.
    for (int k = 0; k <= 25; ++k) EXPECT_EQ(padded[k], 999.0f) << k;
    EXPECT_EQ(padded[26], 998.0f);
    EXPECT_EQ(padded[1023], 1.0f);
    EXPECT_EQ(padded[1024], 0.0f);
    EXPECT_EQ(padded[2024], 998.0f);
    EXPECT_EQ(padded[2024 + 998], 0.0f);
    for (int k = 3048 - 25; k < 3048; ++k) EXPECT_EQ(padded[k], 0.0f) << k;

    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({}, 3), std::vector<float>(6, 0.0f));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(x, 0), x);
    const std::vector<float> one{5.0f};
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(one, 2), std::vector<float>(5, 5.0f));
}

TEST(StyleTTS2MelExtractor, FramesAndValuesMatchTheQuotedCasesAndAnUnscaledDft) {
    const auto extractor = standardExtractor();
    const auto silent = extractor.compute({});
    ASSERT_EQ(silent.frames, 1);
    ASSERT_EQ(silent.mel.size(), 80u);
    // With no energy only the epsilon is left: (ln(1e-5) + 4) / 4 = -1.8782.
    for (const float v : silent.mel) EXPECT_NEAR(v, -1.8782f, 1e-4);

    std::vector<float> second(24000);
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * std::sin(0.9f * static_cast<float>(i));
    const auto mel = extractor.compute(second);
    // Padding adds one full frame, so the count is 1 + 24000 / 300 = 81.
    EXPECT_EQ(mel.frames, 81);
    EXPECT_EQ(mel.mel.size(), 6480u);

    // Frame 40 from a plain double-precision DFT of the windowed samples.
    const auto padded = StyleTTS2MelExtractor::reflectPad(second, 1024);
    const int t = 40;
    std::vector<double> power(1025);
    for (int k = 0; k <= 1024; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < 2048; ++n) {
            const double v = padded[t * 300 + n] * extractor.window()[n];
            re += v * std::cos(2 * M_PI * k * n / 2048.0);
            im -= v * std::sin(2 * M_PI * k * n / 2048.0);
        }
        power[k] = re * re + im * im;
    }
    for (int m = 0; m < 80; m += 7) {
        double energy = 0;
        for (int k = 0; k <= 1024; ++k) energy += extractor.melFilterbankFlat()[m * 1025 + k] * power[k];
        const double expected = (std::log(1e-5 + energy) + 4.0) / 4.0;
        // Output is stored band by band, hence the stride of 81 frames.
        EXPECT_NEAR(mel.mel[m * 81 + t], expected, 2e-3) << "band " << m;
    }

    // Reflecting a constant gives the same constant, so edge frames must equal the inner ones.
    const auto constant = extractor.compute(std::vector<float>(3000, 0.25f));
    ASSERT_EQ(constant.frames, 11);
    for (int m = 0; m < 80; ++m)
        for (int f = 1; f < 11; ++f) EXPECT_NEAR(constant.mel[m * 11 + f], constant.mel[m * 11], 1e-3) << m << " " << f;
}

} // namespace
} // namespace kelvane
