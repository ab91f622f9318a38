/*
 * Turns speech probabilities into stretches of speech, for a whole signal or chunk by chunk. The
 * whole-signal path runs the detector, has VadSegmentation pick sample ranges and reports them in
 * seconds, which segmentSpeechAudio maps back to samples to cut out the audio. The streaming path
 * runs one chunk and advances a copy of the caller's state.
 */
#include "speech/VAD/VadManager.h"

#include "speech/VAD/VadSegmentation.h"

#include <algorithm>

namespace kelvane {

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    const std::vector<VadResult> results = processAudioSamples(samples);
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<VadSegment> segments;
    if (results.empty() || totalSamples <= 0) return segments;
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const VadResult& result : results) probabilities.push_back(result.probability);
    const float threshold = VadSegmentation::onsetThreshold(config, config_.defaultThreshold);
    for (const auto& [start, end] : VadSegmentation::detectSpeechSampleRanges(probabilities, totalSamples, threshold, config)) {
        const std::int64_t s = std::clamp<std::int64_t>(start, 0, totalSamples);
        // Clamping from s keeps the end from falling before the start. At 16 kHz, sample 8192
        // becomes 0.512 s.
        const std::int64_t e = std::clamp<std::int64_t>(end, s, totalSamples);
        segments.push_back({static_cast<double>(s) / sampleRate, static_cast<double>(e) / sampleRate});
    }
    return segments;
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples, const VadSegmentationConfig& config) {
    std::vector<std::vector<float>> pieces;
    const auto count = static_cast<std::int64_t>(samples.size());
    for (const VadSegment& segment : segmentSpeech(samples, config)) {
        const std::int64_t lo = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
        // The lower bound lo keeps the iterator pair below in order and inside the input.
        const std::int64_t hi = std::clamp<std::int64_t>(segment.endSample(sampleRate), lo, count);
        pieces.emplace_back(samples.begin() + lo, samples.begin() + hi);
    }
    return pieces;
}

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds, int timeResolution) {
    VadStreamResult result;
    // Runs before any state is copied, so a throw leaves nothing half-updated.
    const VadResult chunkResult = processChunk(chunk, state.modelState);
    result.state = state;
    // Receives the chunk's own length, not the 4096 samples the model sees after cutting or
    // padding.
    result.event = VadSegmentation::streamingStep(result.state, chunkResult.probability, static_cast<std::int64_t>(chunk.size()),
                                                  config, config_.defaultThreshold, returnSeconds, timeResolution);
    result.state.modelState = chunkResult.outputState;
    result.probability = chunkResult.probability;
    return result;
}

} // namespace kelvane
