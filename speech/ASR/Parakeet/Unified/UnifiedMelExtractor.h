#pragma once

#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/AudioMelSpectrogram.h"

#include <memory>
#include <span>
#include <vector>

namespace kelvane {

// Log-mel features of one fixed-size window of the unified encoders, normalised per mel bin
// over the window's real audio only: the zero padding past it never enters the statistics
// and reaches the encoder as zeros.
//
// The spectrogram keeps scratch buffers: one computation at a time per extractor.
struct UnifiedMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    int nMels = 128;
    int hopLength = 160;
    int windowSamples = 0;
    int totalFrames = 0; // windowSamples / 160 + 1

    // 512-point transform, hop 160, symmetric Hann window of 400, 0-8000 Hz, pre-emphasis
    // 0.97, additive floor 2^-24, over windows of `windowSamples`.
    static UnifiedMelExtractor standard(int nMels, int windowSamples);

    struct Features {
        tolvek::ml::MLMultiArray mel;    // [1, nMels, totalFrames] float32
        tolvek::ml::MLMultiArray length; // [1] int32: the valid frames
    };

    // `window` holds exactly windowSamples samples, the first `validCount` of them real.
    Features features(std::span<const float> window, int validCount) const;

    // `values` frame-major (frame t, bin f at t * nMels + f): each bin's first `validFrames`
    // values become (value - mean) / (deviation + 1e-5), the rest 0. The deviation divides
    // by validFrames - 1, or by 1 for a single frame.
    static void normalizePerFeature(std::vector<float>& values, int nMels, int frames, int validFrames);
};

} // namespace kelvane
