#pragma once

#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/AudioMelSpectrogram.h"

#include <memory>
#include <span>

namespace kelvane {

// The log-mel front end of the Nemotron encoders: one chunk of 16 kHz samples to the
// encoder's [1, nMels, frames] "mel" layout, centre-padded with zeros, the pre-emphasis of
// every chunk starting from a previous sample of 0. n samples give (n + 112) / 160 + 1
// frames: chunkMelFrames + 1 for a full chunk.
//
// The spectrogram keeps scratch buffers: one computation at a time per extractor.
struct NemotronMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    int nMels = 128;
    int hopLength = 160; // carried, not read

    // The front end the Nemotron recognizers use: 512-point transform, hop 160, symmetric
    // Hann window of 400, 0-8000 Hz, pre-emphasis 0.97, additive floor 2^-24, no
    // normalisation.
    static NemotronMelExtractor standard(int nMels);

    // [1, nMels, frames] float32. Throws only when the array cannot be made.
    tolvek::ml::MLMultiArray melSpectrogram(std::span<const float> samples) const;
};

} // namespace kelvane
