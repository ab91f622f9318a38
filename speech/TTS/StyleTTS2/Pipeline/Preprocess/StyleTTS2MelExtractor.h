#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvane {

// The normalised log-mel spectrogram of a reference recording, the input of the StyleTTS2
// reference encoder: a periodic Hann window of `winLength` centred in `nFFT` samples,
// reflect padding of nFFT/2 at both ends, an unscaled DFT of length nFFT, unnormalised HTK
// triangles laid out for `filterSampleRate` (0 Hz to half of it) and
// (ln(logEps + energy) - mean) / std. Immutable after construction; compute() keeps its
// scratch buffers to itself, so one extractor serves several threads.
class StyleTTS2MelExtractor {
public:
    struct Result {
        std::vector<float> mel; // [nMels, frames], band-major
        std::int64_t frames = 0;
    };

    // nFFT and hopLength must be positive and winLength within 1 ... nFFT, otherwise
    // std::invalid_argument.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean, float std,
                          float logEpsilon);

    // Never fails: even empty audio gives one frame.
    Result compute(std::span<const float> audio) const;

    int nFFT() const { return nFFT_; }
    int winLength() const { return winLength_; }
    int hopLength() const { return hopLength_; }
    int nMels() const { return nMels_; }
    float mean() const { return mean_; }
    float std() const { return std_; }
    float logEps() const { return logEps_; }
    int nFreqBins() const { return nFreqBins_; }
    unsigned log2N() const { return log2N_; }
    const std::vector<float>& window() const { return window_; }
    // [nMels, nFreqBins], band-major.
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin, float fMax);
    // Mirror padding without repeating the edge sample; indices are clamped to the signal
    // when it is shorter than the pad. Empty input gives 2 x pad zeros.
    static std::vector<float> reflectPad(std::span<const float> x, std::int64_t pad);

private:
    int nFFT_, winLength_, hopLength_, nMels_;
    float mean_, std_, logEps_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    int nFreqBins_;
    unsigned log2N_;
};

} // namespace kelvane
