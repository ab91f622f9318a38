#pragma once

#include <string>

namespace kelvane {

// One geometry of the unified Parakeet model. A streaming window holds `leftFrames` of
// context, `chunkFrames` of new frames and `rightFrames` of look-ahead, each encoder frame
// covering `frameSamples` samples. The defaults are the offline geometry.
struct UnifiedConfig {
    int leftFrames = 70;         // encoder frames of left context
    int chunkFrames = 13;        // encoder frames of new audio per window
    int rightFrames = 13;        // encoder frames of look-ahead
    int sampleRate = 16000;      // Hz
    int frameSamples = 1280;     // samples per encoder frame (80 ms)
    int melFeatures = 128;       // mel bins per feature frame
    int decoderLayers = 2;       // LSTM layers of the prediction network
    int decoderHidden = 640;     // values per decoder layer state
    int blankIdx = 1024;         // token id of the blank
    int maxSymbolsPerFrame = 10; // tokens emitted on one encoder frame at the most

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

    // Throws std::invalid_argument naming the first setting no model run can use: a
    // negative context, an empty chunk, a sample rate, frame, mel, decoder or symbol count
    // below 1, a negative blank id, or a window whose samples do not fit an int.
    void validate() const;
    // One line for logs.
    std::string description() const;

    bool operator==(const UnifiedConfig&) const = default;
};

} // namespace kelvane
