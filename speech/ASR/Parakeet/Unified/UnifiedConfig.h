#pragma once

#include <string>

namespace kelvane {

// One geometry of the unified Parakeet model. A streaming window holds `leftFrames` of
// context, `chunkFrames` of new frames and `rightFrames` of look-ahead, each encoder frame
// covering `frameSamples` samples.
struct UnifiedConfig {
    int leftFrames;
    int chunkFrames;
    int rightFrames;
    int sampleRate;
    int frameSamples;
    int melFeatures;
    int decoderLayers;
    int decoderHidden;
    int blankIdx;
    int maxSymbolsPerFrame;

    // "<left>_<chunk>_<right>", the streaming encoder's file-name part.
    std::string contextSuffix() const;
    int windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
    int chunkSamples() const { return chunkFrames * frameSamples; }
    int rightSamples() const { return rightFrames * frameSamples; }
    int latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }

    // Every geometry the system builds: 70 frames of left context at 16 kHz, 80 ms frames,
    // 128 mel bins, a [2, 1, 640] decoder state, blank 1024, at most 10 symbols a frame.
    static UnifiedConfig withChunk(int chunkFrames, int rightFrames);
    static UnifiedConfig streaming2080ms() { return withChunk(13, 13); }
    static UnifiedConfig streaming1120ms() { return withChunk(7, 7); }
    static UnifiedConfig streaming320ms() { return withChunk(2, 2); }
    static UnifiedConfig streaming640ms() { return withChunk(7, 1); }
    static UnifiedConfig offline15s() { return withChunk(13, 13); }

    bool operator==(const UnifiedConfig&) const = default;
};

} // namespace kelvane
