#pragma once

#include <array>

namespace kelvane {

// The fixed numbers of the Paraformer-large model family.
struct ParaformerConfig {
    ParaformerConfig() = delete;

    static constexpr int sampleRate = 16000;         // Hz; also the rate of sample counts turned into seconds
    static constexpr float waveformScale = 32768.0f; // samples in -1 ... 1 are scaled by this for the preprocessor
    static constexpr int featureDim = 560;           // width of a feature frame
    static constexpr int encoderDim = 512;           // width of an encoder frame and of a CIF embedding
    static constexpr int decoderEncFrames = 512;     // encoder frames the decoder takes; most feature frames used
    static constexpr int decoderMaxTokens = 128;     // token slots of the decoder
    static constexpr int blankId = 0;
    static constexpr int sosId = 1;
    static constexpr int eosId = 2;
    static constexpr float cifThreshold = 1.0f;
    static constexpr float cifTailThreshold = 0.45f; // weight of the silent frame appended after the last one

    // The encoder input lengths, ascending.
    static const std::array<int, 5>& encoderBuckets();
    // The first bucket that holds `frames` feature frames; the last (1800) when none does.
    static int pickEncoderBucket(int frames);
};

} // namespace kelvane
