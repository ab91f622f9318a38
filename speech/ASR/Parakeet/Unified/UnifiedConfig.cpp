/*
 * Builds, checks and prints model geometries. The window and latency helpers do plain int
 * arithmetic without checks, so a geometry from outside the presets has to pass validate() before
 * they are used.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace kelvane {

// The defaults give "70_13_13"; the order left, chunk, right is part of the file name.
std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

// Fields not named here keep their defaults from the struct, so changing a default changes every
// preset too.
UnifiedConfig UnifiedConfig::withChunk(int chunkFrames, int rightFrames) {
    return UnifiedConfig{.chunkFrames = chunkFrames, .rightFrames = rightFrames};
}

void UnifiedConfig::validate() const {
    // Throws at once, so the order of the calls below decides which of several bad settings is
    // reported.
    const auto atLeast = [](const char* name, int value, int least) {
        if (value < least)
            throw std::invalid_argument(std::string("UnifiedConfig.") + name + " must be at least " + std::to_string(least) +
                                        ", got " + std::to_string(value));
    };
    atLeast("leftFrames", leftFrames, 0);
    atLeast("chunkFrames", chunkFrames, 1);
    atLeast("rightFrames", rightFrames, 0);
    // latencyMs() divides by the sample rate and UnifiedBatchLayout by the frame size, so neither
    // may be 0.
    atLeast("sampleRate", sampleRate, 1);
    atLeast("frameSamples", frameSamples, 1);
    atLeast("melFeatures", melFeatures, 1);
    atLeast("decoderLayers", decoderLayers, 1);
    atLeast("decoderHidden", decoderHidden, 1);
    atLeast("blankIdx", blankIdx, 0);
    atLeast("maxSymbolsPerFrame", maxSymbolsPerFrame, 1);
    // windowSamples() and latencyMs() compute in int.
    const std::int64_t frames = std::int64_t{leftFrames} + chunkFrames + rightFrames;
    // The factor 1000 is there because latencyMs() multiplies by it before dividing. At 1280
    // samples a frame, 1677 frames pass and 1678 throw.
    if (frames * frameSamples * 1000 > std::numeric_limits<int>::max())
        throw std::invalid_argument("UnifiedConfig window of " + std::to_string(frames) + " frames of " +
                                    std::to_string(frameSamples) + " samples is too long");
}

std::string UnifiedConfig::description() const {
    return "UnifiedConfig(leftFrames: " + std::to_string(leftFrames) + ", chunkFrames: " + std::to_string(chunkFrames) +
           ", rightFrames: " + std::to_string(rightFrames) + ", sampleRate: " + std::to_string(sampleRate) +
           ", frameSamples: " + std::to_string(frameSamples) + ", melFeatures: " + std::to_string(melFeatures) +
           ", decoderLayers: " + std::to_string(decoderLayers) + ", decoderHidden: " + std::to_string(decoderHidden) +
           ", blankIdx: " + std::to_string(blankIdx) + ", maxSymbolsPerFrame: " + std::to_string(maxSymbolsPerFrame) + ")";
}

} // namespace kelvane
