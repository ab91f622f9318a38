#include "speech/Diarizer/Core/DiarizerConfig.h"

#include "platform/text/ConfigText.h"
#include "speech/Diarizer/Offline/DiarizerError.h"

#include <cmath>

namespace kelvane {

namespace {

int64_t wholeSeconds(float seconds) { return static_cast<int64_t>(std::round(seconds)); }

// Finite and within the 64-bit range once rounded; written so that NaN fails it.
bool isWholeSecondCount(float seconds) { return std::fabs(seconds) < 9.2e18f; }

} // namespace

const DiarizerConfig& DiarizerConfig::defaultConfig() {
    static const DiarizerConfig value{};
    return value;
}

int64_t DiarizerConfig::chunkSeconds() const { return wholeSeconds(chunkDuration); }

int64_t DiarizerConfig::overlapSeconds() const { return wholeSeconds(chunkOverlap); }

void DiarizerConfig::validate(int64_t sampleRate) const {
    using tolvek::text::ruleText;
    // The models take 16 kHz, and segment times are counted in frames of 16 kHz audio.
    if (sampleRate != requiredSampleRate)
        throw DiarizerError::processingFailed("sample rate " + std::to_string(sampleRate) + " Hz: the online diarizer takes " +
                                              std::to_string(requiredSampleRate) + " Hz audio");
    if (!isWholeSecondCount(chunkDuration))
        throw DiarizerError::processingFailed(ruleText("DiarizerConfig.chunkDuration", "a finite number of seconds", chunkDuration));
    if (!isWholeSecondCount(chunkOverlap))
        throw DiarizerError::processingFailed(ruleText("DiarizerConfig.chunkOverlap", "a finite number of seconds", chunkOverlap));
    // A step of zero would never end and a negative one would walk backwards.
    const int64_t duration = chunkSeconds();
    const int64_t overlap = overlapSeconds();
    if (duration <= 0 || overlap >= duration)
        throw DiarizerError::processingFailed("chunk step must be positive: chunk duration " + std::to_string(duration) +
                                              " s, overlap " + std::to_string(overlap) + " s");
    // A negative overlap makes the step longer than a chunk: the audio between chunks would
    // go unheard.
    if (overlap < 0)
        throw DiarizerError::processingFailed("chunk overlap must not be negative: chunk duration " + std::to_string(duration) +
                                              " s, overlap " + std::to_string(overlap) + " s");
}

std::string DiarizerConfig::description() const {
    return tolvek::text::ConfigText("DiarizerConfig")
        .field("clusteringThreshold", clusteringThreshold)
        .field("minSpeechDuration", minSpeechDuration)
        .field("minEmbeddingUpdateDuration", minEmbeddingUpdateDuration)
        .field("minSilenceGap", minSilenceGap)
        .field("numClusters", numClusters)
        .field("minActiveFramesCount", minActiveFramesCount)
        .field("debugMode", debugMode)
        .field("chunkDuration", chunkDuration)
        .field("chunkOverlap", chunkOverlap)
        .str();
}

} // namespace kelvane
