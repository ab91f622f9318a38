#pragma once

#include "speech/Diarizer/Sortformer/SortformerStreamingState.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/SortformerConfig.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kelvane {

// Carries the streaming model's memory from one chunk to the next: cuts the chunk's
// confirmed and tentative predictions out of the model output, appends the new frames to
// the FIFO, moves the oldest ones into the speaker cache when it overflows, profiles the
// silent ones, and compresses the cache back to its capacity by keeping, per speaker, the
// frames that represent that speaker best plus a few silence frames.
//
// S = numSpeakers, D = preEncoderDims; embeddings are frame-major with D values per frame,
// predictions with S. The model's predictions of one call are laid out as: the cache frames,
// the FIFO frames (both as they were when the model ran), then the chunk's left context,
// new frames and right context.
class SortformerStateUpdater {
public:
    struct TopK {
        std::vector<int64_t> indices;
        std::vector<bool> isDisabled;
    };

    explicit SortformerStateUpdater(const SortformerConfig& config);

    const AppLogger& logger() const { return logger_; }
    const SortformerConfig& config() const { return config_; }

    // One update after one model call; leftContext and rightContext are in model frames.
    // Throws SortformerError (insufficientPredsLength, insufficientChunkLength) before
    // anything is appended; the FIFO's predictions are refreshed from `preds` first.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk, std::span<const float> preds,
                                          int64_t leftContext, int64_t rightContext) const;

    // Folds the frames whose probabilities sum below the silence threshold into the mean.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs, std::span<const float> preds,
                              int64_t frameCount) const;
    // Cuts a cache that grew past spkcacheLen back to it; nothing while it has no predictions.
    void compressSpkcache(SortformerStreamingState& state) const;
    std::vector<float> getLogPredScores(std::span<const float> preds, int64_t frameCount) const;
    std::vector<float> disableLowScores(std::span<const float> preds, std::vector<float> scores, int64_t frameCount,
                                        int64_t minPosScores) const;
    TopK getTopKIndices(std::span<const float> scores, int64_t frameCount, int64_t k) const;
    void boostTopKScores(std::vector<float>& scores, int64_t frameCount, int64_t k, float scaleFactor) const;

    static std::vector<float> applySigmoid(std::span<const float> values);

private:
    SortformerConfig config_;
    AppLogger logger_{"SortformerStateUpdater"};
};

} // namespace kelvane
