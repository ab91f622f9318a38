/*
 * Runs the shared mel spectrogram over one chunk of samples and transposes the result into the
 * layout the encoder takes.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.h"

namespace kelvane {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

NemotronMelExtractor NemotronMelExtractor::standard(int nMels) {
    AudioMelSpectrogram::Parameters parameters;
    parameters.nMels = nMels;
    return {std::make_shared<AudioMelSpectrogram>(parameters), nMels, 160};
}

MLMultiArray NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    const auto flat = mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const std::int64_t frames = flat.numFrames;
    MLMultiArray array({1, nMels, frames}, MLMultiArrayDataType::float32);
    // With 128 bands and 200 frames, band 2 of frame 5 is read at 5 * 128 + 2 = 642 and written at
    // 2 * 200 + 5 = 405.
    auto* out = static_cast<float*>(array.dataPointer());
    // Frame-major in, band-major out.
    for (std::int64_t f = 0; f < frames; ++f)
        for (std::int64_t m = 0; m < nMels; ++m) out[m * frames + f] = flat.mel[static_cast<std::size_t>(f * nMels + m)];
    return array;
}

} // namespace kelvane
