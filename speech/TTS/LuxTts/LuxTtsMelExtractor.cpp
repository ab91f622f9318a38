/*
 * Computes log-mel frames from mono samples. extract pads the signal at both ends, then windows
 * each frame, transforms it, takes magnitudes, weighs them into bands and applies a floored
 * logarithm. The window and filterbank come from one static table that every extractor reads.
 */
#include "speech/TTS/LuxTts/LuxTtsMelExtractor.h"

#include "speech/TTS/LuxTts/LuxTtsConstants.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

struct SharedTables {
    std::vector<float> hannWindow;
    std::vector<float> melFilterbankFlat;
};

// A function-local static is initialized once even when several threads arrive together, and is
// only read afterwards.
const SharedTables& sharedTables() {
    static const SharedTables tables{
        LuxTtsMelExtractor::periodicHannWindow(LuxTtsConstants::nFFT),
        LuxTtsMelExtractor::htkMelFilterbank(LuxTtsConstants::nFFT, LuxTtsConstants::nMels, LuxTtsConstants::melSampleRate)};
    return tables;
}

} // namespace

LuxTtsMelExtractor::LuxTtsMelExtractor() : fftSetup_(std::make_unique<tolvek::dsp::RealFft>(static_cast<std::size_t>(nFFT_))) {}

std::vector<float> LuxTtsMelExtractor::periodicHannWindow(int length) {
    std::vector<float> window(static_cast<std::size_t>(length));
    // Dividing by length, not length - 1, makes the window periodic: length 4 gives 0, 0.5, 1,
    // 0.5, and the next value would be 0 again.
    for (int i = 0; i < length; ++i)
        window[static_cast<std::size_t>(i)] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / static_cast<float>(length)));
    return window;
}

std::vector<float> LuxTtsMelExtractor::htkMelFilterbank(int nFFT, int nMels, int sampleRate) {
    const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    const double nyquist = sampleRate / 2.0;
    std::vector<double> edges(static_cast<std::size_t>(nMels + 2));
    // Edges are evenly spaced in mel from 0 to Nyquist. Each band spans three consecutive edges,
    // so 100 bands need 102.
    for (int i = 0; i < nMels + 2; ++i) edges[static_cast<std::size_t>(i)] = hz(mel(nyquist) * i / (nMels + 1));
    const int bins = nFFT / 2 + 1;
    std::vector<float> weights(static_cast<std::size_t>(nMels * bins));
    for (int b = 0; b < nMels; ++b) {
        const double lo = edges[static_cast<std::size_t>(b)], mid = edges[static_cast<std::size_t>(b + 1)],
                     hi = edges[static_cast<std::size_t>(b + 2)];
        for (int k = 0; k < bins; ++k) {
            // Centre frequency of bin k: at 24000 Hz and 1024 points the bins lie 23.4375 Hz
            // apart, and k = 512 lands on 12000 Hz.
            const double f = nyquist * k / (nFFT / 2);
            // The lower of the rising and falling slopes forms a triangle that peaks at 1 on mid;
            // outside lo to hi it is negative and clamped to 0.
            const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
            weights[static_cast<std::size_t>(b * bins + k)] = static_cast<float>(w);
        }
    }
    return weights;
}

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(const std::vector<float>& audio) {
    const auto n = static_cast<std::int64_t>(audio.size());
    // The middle test rejects n < 128, exactly the lengths for which frameCount gives 0.
    if (n == 0 || n + 128 < 256 || !fftSetup_) return {};
    const SharedTables& tables = sharedTables();
    // Half a window on each side centres frame t on sample t * 256.
    std::vector<float> padded(static_cast<std::size_t>(n + 1024));
    std::copy(audio.begin(), audio.end(), padded.begin() + 512);
    // Mirrors without repeating the edge sample: padded[511] is audio[1] and padded[0] is
    // audio[512]. The clamps here and below keep indices valid when the audio is shorter than the
    // reflection.
    for (std::int64_t j = 0; j < 512; ++j)
        padded[static_cast<std::size_t>(j)] = audio[static_cast<std::size_t>(std::min(512 - j, n - 1))];
    for (std::int64_t k = 0; k < 512; ++k)
        padded[static_cast<std::size_t>(n + 512 + k)] = audio[static_cast<std::size_t>(std::max<std::int64_t>(n - 2 - k, 0))];

    // Rounds to the nearest hop, so 24000 samples give 94 frames. The last one starts at 23808 and
    // ends at 24832, inside the 25024 padded samples.
    const int frames = frameCount(static_cast<int>(n));
    const int bins = nFFT_ / 2 + 1;
    std::vector<float> windowed(static_cast<std::size_t>(nFFT_)), re(static_cast<std::size_t>(bins)),
        im(static_cast<std::size_t>(bins)), magnitude(static_cast<std::size_t>(bins));
    std::vector<std::vector<float>> out(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(nMels_)));
    for (int t = 0; t < frames; ++t) {
        const float* frame = padded.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(hop_);
        for (int i = 0; i < nFFT_; ++i)
            windowed[static_cast<std::size_t>(i)] = frame[i] * tables.hannWindow[static_cast<std::size_t>(i)];
        fftSetup_->forward(windowed.data(), re.data(), im.data());
        for (int k = 0; k < bins; ++k)
            magnitude[static_cast<std::size_t>(k)] = std::sqrt(re[static_cast<std::size_t>(k)] * re[static_cast<std::size_t>(k)] +
                                                               im[static_cast<std::size_t>(k)] * im[static_cast<std::size_t>(k)]);
        auto& values = out[static_cast<std::size_t>(t)];
        for (int b = 0; b < nMels_; ++b) {
            const float* row = tables.melFilterbankFlat.data() + static_cast<std::size_t>(b) * static_cast<std::size_t>(bins);
            float sum = 0.0f;
            for (int k = 0; k < bins; ++k) sum += row[k] * magnitude[static_cast<std::size_t>(k)];
            // The floor keeps silence finite, at ln(1e-7), about -16.12.
            values[static_cast<std::size_t>(b)] = std::log(std::max(sum, LuxTtsConstants::logMelFloor));
        }
    }
    return out;
}

} // namespace kelvane
