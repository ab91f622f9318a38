#pragma once

#include <filesystem>

// Generated stand-ins for the two CAM++ models.
namespace kelvane::testing {

// "waveform" [1, n] (n ≥ 160) → "features" [1, n / 160, 80]: band b of frame f is
// tanh(level_f × (b + 1)), level_f the mean |sample| of the frame, so audio at different
// levels gives embeddings in different directions.
enum class CampPlusPreprocessorVariant { good, withoutFeatures /* output named "fbank" */ };
void writeCampPlusPreprocessor(const std::filesystem::path& bundle,
                               CampPlusPreprocessorVariant variant = CampPlusPreprocessorVariant::good);

// "feats" [1, E, 80] → "embedding" [1, 192]: a fixed random projection of the mean frame.
enum class CampPlusNetworkVariant {
    good,
    zeroEmbedding,   // all zeros
    doubleEmbedding, // float64
    shortEmbedding,  // 128 values
    withoutEmbedding // output named "vector"
};
void writeCampPlusNetwork(const std::filesystem::path& bundle, CampPlusNetworkVariant variant = CampPlusNetworkVariant::good);
void writeCampPlusNetworkPackage(const std::filesystem::path& package);

// Both models, compiled, into `folder`.
void writeCampPlusRepository(const std::filesystem::path& folder);

} // namespace kelvane::testing
