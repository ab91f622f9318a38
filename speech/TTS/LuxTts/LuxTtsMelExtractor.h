#pragma once

#include "platform/dsp/Fft.h"

#include <memory>
#include <vector>

namespace kelvane {

// 100-band natural-log mel magnitudes of 24 kHz audio (1024-point periodic Hann window,
// hop 256, HTK bands without area normalisation, reflected edges), the speech condition
// of the LuxTTS decoder. The window and the filterbank are built once per process and
// shared; each extractor has its own transform. One caller at a time per extractor.
class LuxTtsMelExtractor {
public:
    LuxTtsMelExtractor();

    static int frameCount(int sampleCount) { return (sampleCount + 128) / 256; }
    // One frame of 100 values per hop; nothing for fewer than 128 samples.
    std::vector<std::vector<float>> extract(const std::vector<float>& audio);

    int nFFT() const { return nFFT_; }
    int hop() const { return hop_; }
    int nMels() const { return nMels_; }
    int sampleRate() const { return sampleRate_; }

    static std::vector<float> periodicHannWindow(int length);
    // nMels × (nFFT / 2 + 1) weights, band-major.
    static std::vector<float> htkMelFilterbank(int nFFT, int nMels, int sampleRate);

private:
    const int nFFT_ = 1024;
    const int hop_ = 256;
    const int nMels_ = 100;
    const int sampleRate_ = 24000;
    std::unique_ptr<tolvek::dsp::RealFft> fftSetup_;
};

} // namespace kelvane
