#pragma once

#include "speech/Shared/Download/SortformerConfig.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kelvane {

// The Sortformer model's memory between chunks: the speaker cache and the FIFO of recent
// frame embeddings (frame-major, `preEncoderDims` values per frame) with their speaker
// probabilities (`numSpeakers` per frame), and the running mean of silent frames.
struct SortformerStreamingState {
    std::vector<float> spkcache;                     // spkcacheLength × D
    int64_t spkcacheLength = 0;                      // frames
    std::optional<std::vector<float>> spkcachePreds; // spkcacheLength × S; absent until the first compression
    std::vector<float> fifo;                         // fifoLength × D, oldest first
    int64_t fifoLength = 0;                          // frames
    std::optional<std::vector<float>> fifoPreds;     // fifoLength × S; absent until the first chunk
    std::vector<float> meanSilenceEmbedding;         // D values
    int64_t silenceFrameCount = 0;

    SortformerStreamingState() = default;
    // The empty state, with room reserved for the largest cache and FIFO.
    explicit SortformerStreamingState(const SortformerConfig& config);

    // Releases everything (the silence mean too); the state must be rebuilt before use.
    void cleanup();

    bool operator==(const SortformerStreamingState&) const = default;
};

// One state update's predictions: the chunk's new frames (confirmed) and its right-context
// frames (tentative), frame-major, `numSpeakers` per frame.
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    int64_t numSpeakers = 0;

    StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative, int64_t numSpeakers)
        : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {}

    int64_t confirmedFrameCount() const { return static_cast<int64_t>(confirmed.size()) / numSpeakers; }
    int64_t tentativeFrameCount() const { return static_cast<int64_t>(tentative.size()) / numSpeakers; }
};

} // namespace kelvane
