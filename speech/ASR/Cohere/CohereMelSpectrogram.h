#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvek::dsp {
class RealFft;
}

namespace kelvane {

// The Cohere recognizer's log-mel front end: pre-emphasis, zero centre padding, a symmetric
// Hann window centred in an FFT of the next power of two, magnitudes raised to `magPower`,
// a Slaney mel bank of area-normalised triangles, ln(logZeroGuard + energy), then each band
// normalised to zero mean and unit (unbiased) deviation over the frames that carry audio;
// frames past the audio are 0.
//
// Not synchronised: one owner computes at a time.
class CohereMelSpectrogram {
public:
    // The defaults are the Cohere recognizer's front end.
    struct Config {
        int sampleRate = 16000;                      // Hz, for the bank's bin frequencies
        int winLength = 400;                         // analysis window, samples
        int hopLength = 160;                         // frame step, samples (at least 1)
        int nMels = 128;                             // mel bands
        float fMin = 0.0f;                           // lowest bank frequency, Hz
        float fMax = 8000.0f;                        // highest bank frequency, Hz (above fMin)
        float preemph = 0.97f;                       // pre-emphasis coefficient; 0 turns it off
        float magPower = 2.0f;                       // exponent of each spectral magnitude (2: power spectrum)
        float logZeroGuard = 5.960464477539063e-08f; // 2^-24, added to every mel energy before the logarithm
        float cmvnEpsilon = 1e-5f;                   // added to each band's deviation before dividing

        // Throws CohereAsrError::invalidInput naming the first field the front end cannot
        // use: a hop below 1 (frame counts divide by it), or a band edge fMax not above fMin
        // (the bank's triangles would have no width).
        void validate() const;
        // One line for logs.
        std::string description() const;
    };

    struct Output {
        std::vector<std::vector<float>> mel; // nMels rows of T frames
        int validFrames = 0;                 // leading frames that carry audio
    };

    // Throws what config.validate() throws, and std::runtime_error("vDSP.FFT setup failed for
    // n=<nFFT>") when the window is too short for an FFT of at least 2 points.
    explicit CohereMelSpectrogram(const Config& config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    const Config& config() const { return config_; }
    int nFFT() const { return nFFT_; }

    // Never fails on audio content: fewer samples than one hop give all zeros.
    Output compute(const std::vector<float>& audio);
    // max(count, 0) / hopLength: the frames `compute` reports as valid.
    int validFrameCount(std::int64_t samples) const;

    // The rows brought to `fixedFrames` values (truncated, or padded with zeros), and
    // min(fixedFrames, validFrames) real frames; no rows give featureLength 0.
    static std::pair<std::vector<std::vector<float>>, int> padOrTruncate(std::vector<std::vector<float>> mel, int validFrames,
                                                                         int fixedFrames);

    // The area-normalised Slaney filter bank, nMels rows of nFFT / 2 + 1 weights.
    static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

private:
    Config config_;
    int nFFT_;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    std::vector<std::pair<std::size_t, std::size_t>> bandSpans_; // non-zero weights of each band
    std::unique_ptr<tolvek::dsp::RealFft> fftSetup_;
};

} // namespace kelvane
