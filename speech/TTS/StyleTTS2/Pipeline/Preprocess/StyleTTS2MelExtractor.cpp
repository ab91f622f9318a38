/*
 * Turns audio samples into a normalised log-mel spectrogram. The constructor checks the sizes and
 * precomputes the padded window and the mel filterbank, which compute() then only reads. compute()
 * reflects the audio at both ends, cuts it into overlapping frames, takes each frame's power
 * spectrum, sums it through the filters, and scales the logarithm by mean and deviation. The
 * window, the filter rows and the FFT all depend on the same nFFT, so they must change together.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.h"

#include "platform/dsp/Fft.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kelvane {

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                                             float std, float logEpsilon)
    : nFFT_(nFFT), winLength_(winLength), hopLength_(hopLength), nMels_(nMels), mean_(mean), std_(std), logEps_(logEpsilon) {
    // winLength may not exceed nFFT, as the window is centred inside the frame and a longer one
    // would be written outside its buffer.
    if (nFFT < 1 || hopLength < 1 || winLength < 1 || winLength > nFFT || nMels < 0)
        throw std::invalid_argument("StyleTTS2MelExtractor: nFFT and hop must be positive, window within 1...nFFT");
    window_ = hannWindowPadded(winLength, nFFT);
    nFreqBins_ = nFFT / 2 + 1;
    // The filters span 0 Hz to half of filterSampleRate. That rate shapes only the filters; the
    // audio is not resampled to it.
    melFilterbankFlat_ =
        htkMelFilterbank(nMels, nFFT, static_cast<float>(filterSampleRate), 0.0f, static_cast<float>(filterSampleRate) * 0.5f);
    log2N_ = static_cast<unsigned>(std::lround(std::log2(static_cast<double>(nFFT))));
}

// The divisor is winLength, not winLength - 1, which gives the periodic Hann window: a length of 4
// yields 0, 0.5, 1, 0.5. The rest of the frame stays zero; a window of 1200 in an nFFT of 2048
// starts at index 424.
std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<std::size_t>(std::max(nFFT, 0)), 0.0f);
    const int offset = (nFFT - winLength) / 2;
    const float w = static_cast<float>(winLength);
    for (int i = 0; i < winLength; ++i)
        window[static_cast<std::size_t>(offset + i)] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * 6.283185f / w));
    return window;
}

// Returns one row of nFFT / 2 + 1 weights per filter, row after row, the layout compute() indexes.
// Each triangle peaks at 1 and is not scaled by its width.
std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> freqs(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        freqs[static_cast<std::size_t>(k)] = static_cast<float>(k) * (sampleRate / static_cast<float>(nFFT));
    const float melLo = 2595.0f * std::log10(1.0f + fMin / 700.0f);
    const float melHi = 2595.0f * std::log10(1.0f + fMax / 700.0f);
    // Two more points than filters: filter m rises from point m to m + 1 and falls to m + 2, so
    // neighbouring triangles overlap.
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (int j = 0; j < nMels + 2; ++j) {
        const float p = melLo + (melHi - melLo) * (static_cast<float>(j) / static_cast<float>(nMels + 1));
        hz[static_cast<std::size_t>(j)] = 700.0f * (std::pow(10.0f, p / 2595.0f) - 1.0f);
    }
    std::vector<float> bank(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(bins), 0.0f);
    for (int m = 0; m < nMels; ++m) {
        const float left = hz[static_cast<std::size_t>(m)], centre = hz[static_cast<std::size_t>(m + 1)],
                    right = hz[static_cast<std::size_t>(m + 2)];
        for (int k = 0; k < bins; ++k) {
            const float f = freqs[static_cast<std::size_t>(k)];
            float weight = 0.0f;
            // With edges at 100, 200 and 400 Hz, a bin at 150 Hz weighs 0.5 on the rising side and
            // one at 300 Hz weighs 0.5 on the falling side. The width tests below avoid a division
            // by zero when two edges coincide.
            if (f < left || f > right) {
                weight = 0.0f;
            } else if (f <= centre) {
                weight = centre - left > 0.0f ? (f - left) / (centre - left) : 0.0f;
            } else {
                weight = right - centre > 0.0f ? (right - f) / (right - centre) : 0.0f;
            }
            bank[static_cast<std::size_t>(m) * static_cast<std::size_t>(bins) + static_cast<std::size_t>(k)] =
                weight > 0.0f ? weight : 0.0f;
        }
    }
    return bank;
}

// Mirrors the signal without repeating the edge sample: 1, 2, 3 with a pad of 2 becomes 3, 2, 1,
// 2, 3, 2, 1. When the pad reaches past the signal, the index is clamped and the far sample
// repeats: 1, 2 with a pad of 3 becomes 2, 2, 2, 1, 2, 1, 1, 1.
std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> x, std::int64_t pad) {
    if (pad <= 0) return std::vector<float>(x.begin(), x.end());
    const auto n = static_cast<std::int64_t>(x.size());
    if (n == 0) return std::vector<float>(static_cast<std::size_t>(2 * pad), 0.0f);
    std::vector<float> out(static_cast<std::size_t>(n + 2 * pad));
    for (std::int64_t k = 0; k < pad; ++k) out[static_cast<std::size_t>(k)] = x[static_cast<std::size_t>(std::min(n - 1, pad - k))];
    std::copy(x.begin(), x.end(), out.begin() + pad);
    for (std::int64_t k = 0; k < pad; ++k)
        out[static_cast<std::size_t>(pad + n + k)] = x[static_cast<std::size_t>(std::max<std::int64_t>(n - 2 - k, 0))];
    return out;
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
    Result result;
    const auto n = static_cast<std::int64_t>(nFFT_);
    // Possible only for an empty input with an odd nFFT, where the padding is one sample short of
    // a frame. With an even nFFT, empty audio still gives one frame of silence.
    if (static_cast<std::int64_t>(padded.size()) < n) return result;
    // For an even nFFT this equals samples / hop + 1, so 24000 samples with a hop of 300 give 81
    // frames. Rounding down keeps the last frame inside the padded buffer.
    result.frames = (static_cast<std::int64_t>(padded.size()) - n) / hopLength_ + 1;
    result.mel.assign(static_cast<std::size_t>(result.frames * nMels_), 0.0f);

    tolvek::dsp::RealFft fft(static_cast<std::size_t>(nFFT_));
    std::vector<float> frame(static_cast<std::size_t>(nFFT_));
    // The filter loop reads nFreqBins_ entries from this buffer, so binCount() must not be smaller
    // than nFFT / 2 + 1.
    std::vector<float> power(fft.binCount());
    const auto bins = static_cast<std::size_t>(nFreqBins_);
    for (std::int64_t t = 0; t < result.frames; ++t) {
        const float* start = padded.data() + t * hopLength_;
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = start[i] * window_[i];
        fft.power(frame.data(), power.data());
        for (int m = 0; m < nMels_; ++m) {
            const float* filter = melFilterbankFlat_.data() + static_cast<std::size_t>(m) * bins;
            float energy = 0.0f;
            for (std::size_t k = 0; k < bins; ++k) energy += filter[k] * power[k];
            // Stored band by band, with all frames of band 0 first, not frame by frame. A positive
            // logEps_ keeps the logarithm finite when a band has no energy.
            result.mel[static_cast<std::size_t>(m * result.frames + t)] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return result;
}

} // namespace kelvane
