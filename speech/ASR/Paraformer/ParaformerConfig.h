#pragma once

#include <array>
#include <vector>

namespace kelvane {

// The fixed numbers of the Paraformer-large model family.
struct ParaformerConfig {
    ParaformerConfig() = delete;

    static constexpr int sampleRate = 16000;            // Hz; also the rate of sample counts turned into seconds
    static constexpr float waveformScale = 32768.0f;    // samples in -1 ... 1 are scaled by this for the preprocessor
    static constexpr int featureDim = 560;              // width of a feature frame
    static constexpr int encoderDim = 512;              // width of an encoder frame and of a CIF embedding
    static constexpr int decoderEncFrames = 512;        // encoder frames the decoder takes; most feature frames used
    static constexpr int decoderMaxTokens = 128;        // token slots of the decoder
    static constexpr int blankId = 0;
    static constexpr int sosId = 1;
    static constexpr int eosId = 2;
    static constexpr float cifThreshold = 1.0f;
    static constexpr float cifTailThreshold = 0.45f;    // weight of the silent frame appended after the last one

    // The encoder input lengths, ascending.
    static const std::array<int, 5>& encoderBuckets();
    // The first bucket that holds `frames` feature frames; the last (1800) when none does.
    static int pickEncoderBucket(int frames);
};

// Continuous integrate-and-fire over encoder rows and their weights.
struct ParaformerCif {
    ParaformerCif() = delete;

    struct Result {
        std::vector<std::vector<float>> embeds; // one per fired token, in firing order
        std::vector<int> fireFrames;            // the frame each token fired at; the row count for the tail
    };

    // The alphas are summed row by row; each time the sum reaches the threshold a token fires
    // and the alpha-weighted sum of the rows since the previous fire becomes its embedding.
    // A silent row of weight `cifTailThreshold` follows the last. Every row must be as wide as
    // the first (512 wide with no rows) and `alphas` at least as long as `encRows`: anything
    // else throws std::invalid_argument.
    static Result integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows, const std::vector<float>& alphas);
};

} // namespace kelvane
