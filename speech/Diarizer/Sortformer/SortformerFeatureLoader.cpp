/*
 * Computes the log-mel frames of a whole recording once, in the constructor, and then walks
 * through them with a cursor that next() moves forward by one chunk's new part. For a stream that
 * must be drained, drainedMelFrames works out how many frames have to be held and padWithSilence
 * extends the features to that number. Real and silent frames come from the same front-end
 * parameters, so padding looks to the model like recorded silence.
 */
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
    // The right context is not part of the chunks' new frames, so it is taken off first: 160
    // frames with rc 56 and chunkLen 48 give 104 / 48 = 2 chunks. The lower bound of 0 covers
    // recordings much shorter than the right context.
    numChunks = std::max<int64_t>(0, (featLength - rc) / chunkLen);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    // Returning here leaves startFeat where it was, so after padWithSilence the next call resumes
    // at the same frame.
    if (startFeat >= endFeat || featLength < endFeat + rc) return std::nullopt;
    Chunk chunk;
    // The first chunk has no left context. With lc 8 and chunkLen 48 the second starts at frame 48
    // and reaches back to 40.
    chunk.leftOffset = std::min(lc, startFeat);
    const int64_t first = startFeat - chunk.leftOffset;
    chunk.chunkLength = std::max<int64_t>(0, std::min(endFeat + rc - first, featSeqLength - first));
    chunk.chunkFeatures.assign(featSeq.begin() + first * melFeatures, featSeq.begin() + (first + chunk.chunkLength) * melFeatures);
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

void SortformerFeatureLoader::padWithSilence(int64_t melFrames) {
    if (melFrames <= featSeqLength) return;
    appendSilentFrames(featSeq, melFrames - featSeqLength);
    featLength = featSeqLength = melFrames;
    numChunks = std::max<int64_t>(0, (featLength - rc) / chunkLen);
}

int64_t SortformerFeatureLoader::coveringFrames(const SortformerConfig& config, int64_t samples) {
    const int64_t frameSamples = config.subsamplingFactor * config.melStride;
    return samples <= 0 ? 0 : (samples + frameSamples - 1) / frameSamples;
}

int64_t SortformerFeatureLoader::drainedMelFrames(const SortformerConfig& config, int64_t samples) {
    const int64_t frames = coveringFrames(config, samples);
    if (frames == 0) return 0;
    // Chunks end at whole multiples of the chunk's new frames; the last one needs its
    // right context as well.
    const int64_t core = config.coreFrames(), right = config.chunkRightContext * config.subsamplingFactor;
    // The right context of the last chunk already reaches part of the way. With 8 mel frames per
    // model frame, core 48 and right 56, 20 model frames need 160 - 56 = 104, hence 3 chunks and
    // 200 mel frames; two would end at 152, short of 160. Very short streams can make this
    // negative, so at least one chunk is kept.
    const int64_t needed = frames * config.subsamplingFactor - right;
    const int64_t chunks = std::max<int64_t>(1, (needed + core - 1) / core);
    return chunks * core + right;
}

void SortformerFeatureLoader::appendSilentFrames(std::vector<float>& features, int64_t count) {
    // The front end's frame of pure silence: the log floor in every band.
    static const std::vector<float> frame = [] {
        AudioMelSpectrogram mel(melParameters());
        const std::vector<float> zeros(static_cast<size_t>(mel.nFFT()), 0.0f);
        auto result = mel.computeFlatTransposed(zeros, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, 1);
        result.mel.resize(static_cast<size_t>(mel.nMels()));
        return result.mel;
    }();
    // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
    // size; the loop then adds nothing.
    features.reserve(features.size() + static_cast<size_t>(std::max<int64_t>(0, count)) * frame.size());
    for (int64_t i = 0; i < count; ++i) features.insert(features.end(), frame.begin(), frame.end());
}

} // namespace kelvane
