/*
 * Turns one fixed-size audio window into the encoder's two inputs. The spectrogram comes out frame
 * by frame, is normalised in place over the valid frames, and is then transposed to the bin-first
 * order of the model array.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedMelExtractor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kelvane {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

UnifiedMelExtractor UnifiedMelExtractor::standard(int nMels, int windowSamples) {
    AudioMelSpectrogram::Parameters parameters;
    parameters.nMels = nMels;
    // Centred frames add one to the hop count: 240000 samples give 240000 / 160 + 1 = 1501 frames.
    return {std::make_shared<AudioMelSpectrogram>(parameters), nMels, 160, windowSamples, windowSamples / 160 + 1};
}

void UnifiedMelExtractor::normalizePerFeature(std::vector<float>& values, int nMels, int frames, int validFrames) {
    if (validFrames <= 0) {
        std::fill(values.begin(), values.end(), 0.0f);
        return;
    }
    // Values 1 and 3 have mean 2 and squares 2; divided by 1 the deviation is about 1.414, giving
    // about -0.707 and 0.707.
    const double divisor = validFrames > 1 ? validFrames - 1 : 1;
    for (int f = 0; f < nMels; ++f) {
        double sum = 0;
        for (int t = 0; t < validFrames; ++t) sum += values[static_cast<std::size_t>(t) * nMels + f];
        const double mean = sum / validFrames;
        double squares = 0;
        for (int t = 0; t < validFrames; ++t) {
            const double d = values[static_cast<std::size_t>(t) * nMels + f] - mean;
            squares += d * d;
        }
        // The small addend keeps a bin that never changes, or a single valid frame, at 0 instead
        // of dividing by zero.
        const double deviation = std::sqrt(squares / divisor) + 1e-5;
        for (int t = 0; t < frames; ++t) {
            float& v = values[static_cast<std::size_t>(t) * nMels + f];
            v = t < validFrames ? static_cast<float>((v - mean) / deviation) : 0.0f;
        }
    }
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window, int validCount) const {
    if (static_cast<int>(window.size()) != windowSamples)
        throw std::invalid_argument("a unified mel window must hold exactly its window length of samples");
    auto flat = mel->computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center, totalFrames);
    // Only whole hops count, so a full window of 240000 samples has 1500 valid frames and its
    // 1501st is zeroed. A negative count is taken as 0.
    const int validFrames = std::min(totalFrames, std::max(0, validCount) / hopLength);
    normalizePerFeature(flat.mel, nMels, totalFrames, validFrames);
    MLMultiArray array({1, nMels, totalFrames}, MLMultiArrayDataType::float32);
    auto* out = static_cast<float*>(array.dataPointer());
    // Bin 2 of frame 3 moves from 3 * 128 + 2 = 386 to 2 * 1501 + 3 = 3005.
    for (int t = 0; t < totalFrames; ++t)
        for (int f = 0; f < nMels; ++f)
            out[static_cast<std::size_t>(f) * totalFrames + t] = flat.mel[static_cast<std::size_t>(t) * nMels + f];
    MLMultiArray length({1}, MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(length.dataPointer())[0] = validFrames;
    return {std::move(array), std::move(length)};
}

} // namespace kelvane
