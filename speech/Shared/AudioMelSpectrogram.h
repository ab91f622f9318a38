#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tolvek::dsp {
class RealFft;
}

namespace kelvane {

// Log-mel features of mono float audio: pre-emphasis, Hann-windowed frames inside a DFT
// frame, power spectrum, a Slaney-scale mel filterbank with area normalisation, and a
// natural logarithm with a floor. The defaults are the 16 kHz, 128-band front end of the
// Parakeet models.
//
// Not safe for simultaneous use: the flat forms share the instance's scratch buffers.
class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };

    struct Parameters {
        int sampleRate = 16000;         // Hz
        int nMels = 128;                // bands
        int nFFT = 512;                 // samples: DFT length, frame length
        int hopLength = 160;            // samples between frame starts
        int winLength = 400;            // samples of Hann window, at most nFFT
        float preemph = 0.97f;          // pre-emphasis coefficient; 0 turns it off
        int padTo = 1;                  // frame counts are padded to a multiple of this
        float logFloor = 5.9604645e-8f; // 2^-24
        LogFloorMode logFloorMode = LogFloorMode::additive;
        bool windowPeriodic = false; // periodic (true) or symmetric (false) window
    };

    // Flat features: `mel` in the layout of the call, `melLength` frames computed from
    // audio, `numFrames` frames in the layout after padding.
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;
        int numFrames = 0;
    };

    // [1][nMels][frames] and the frame count.
    struct Result {
        std::vector<std::vector<std::vector<float>>> mel;
        int melLength = 0;
    };

    AudioMelSpectrogram();
    explicit AudioMelSpectrogram(const Parameters& parameters);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // Centre-padded features, band-major: value of band b, frame t at b * numFrames + t.
    // `lastAudioSample` is the sample before `audio` in the stream (0 at its start); it
    // only enters the pre-emphasis of the first sample.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0);

    // Frame-major features: frame t, band b at t * nMels + b. With an expected frame
    // count, exactly that many frames are computed; frames past the audio are silence.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<int> expectedFrameCount = std::nullopt);

    // Frames from the start of `audio` with no padding and no pre-emphasis.
    Result compute(std::span<const float> audio);

    std::vector<std::vector<float>> getFilterbank() const { return melFilterbank_; }
    std::vector<float> getHannWindow() const { return hannWindow_; }

    int sampleRate() const { return sampleRate_; }
    int nFFT() const { return nFFT_; }
    int hopLength() const { return hopLength_; }
    int winLength() const { return winLength_; }
    int nMels() const { return nMels_; }
    int padTo() const { return padTo_; }
    float fMin() const { return fMin_; }
    float fMax() const { return fMax_; }
    float preemph() const { return preemph_; }
    float logFloor() const { return logFloor_; }
    LogFloorMode logFloorMode() const { return logFloorMode_; }
    float padValue() const { return padValue_; }
    bool windowPeriodic() const { return windowPeriodic_; }

    static std::vector<float> createHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin, float fMax);

private:
    struct PaddedSignal;
    // Windows the frame of `signal` that starts at `start` into `frame_` and leaves its
    // power in `powerSpec_`.
    void framePower(const PaddedSignal& signal, long start);
    void computePowerSpectrumInPlace();
    // Log-mel energies of `powerSpec_` into out[0], out[stride], ...
    void applyLogMel(const float* power, float* out, std::size_t stride) const;
    float logOf(float energy) const;
    FlatResult emptyResult() const;

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    const float fMin_ = 0.0f;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    const float padValue_ = 0.0f;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // The filterbank's non-zero span per band, [first, end) bins: the product skips the
    // zeros, which are most of it.
    std::vector<std::pair<std::size_t, std::size_t>> bandSpans_;
    std::unique_ptr<tolvek::dsp::RealFft> fftSetup_; // absent when no DFT of nFFT exists
    std::vector<float> powerSpec_;
    std::vector<float> frame_;
};

} // namespace kelvane
