#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"

#include "speech/Shared/AudioMelSpectrogram.h"

#include <algorithm>

namespace kelvane {

AudioMelSpectrogram::Parameters SortformerFeatureLoader::melParameters() {
    AudioMelSpectrogram::Parameters parameters;
    parameters.sampleRate = static_cast<int>(SortformerConfig::sampleRate);
    parameters.nMels = static_cast<int>(SortformerConfig::melFeatures);
    parameters.nFFT = 512;
    parameters.hopLength = static_cast<int>(SortformerConfig::melStride);
    parameters.winLength = static_cast<int>(SortformerConfig::melWindow);
    parameters.preemph = 0.97f;
    parameters.padTo = 1;
    parameters.logFloor = 5.9604645e-8f;
    parameters.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    parameters.windowPeriodic = false;
    return parameters;
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(config.chunkLeftContext * config.subsamplingFactor), rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor), melFeatures(config.melFeatures) {
    AudioMelSpectrogram mel(melParameters());
    auto result = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    featSeq = std::move(result.mel);
    featLength = result.melLength;
    featSeqLength = result.numFrames;
    numChunks = std::max<int64_t>(0, (featLength - rc) / chunkLen);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat || featLength < endFeat + rc) return std::nullopt;
    Chunk chunk;
    chunk.leftOffset = std::min(lc, startFeat);
    const int64_t first = startFeat - chunk.leftOffset;
    chunk.chunkLength = std::max<int64_t>(0, std::min(endFeat + rc - first, featSeqLength - first));
    chunk.chunkFeatures.assign(featSeq.begin() + first * melFeatures, featSeq.begin() + (first + chunk.chunkLength) * melFeatures);
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

} // namespace kelvane
