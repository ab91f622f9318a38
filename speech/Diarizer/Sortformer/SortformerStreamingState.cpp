/*
 * Creates and empties the streaming memory; a new state has a zero silence mean of full width and
 * empty buffers.
 */
#include "speech/Diarizer/Sortformer/SortformerStreamingState.h"

namespace kelvane {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<size_t>(config.preEncoderDims), 0.0f) {
    spkcache.reserve(static_cast<size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) * config.preEncoderDims));
    fifo.reserve(static_cast<size_t>((config.fifoLen + config.chunkLen) * config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
    spkcache = {};
    spkcacheLength = 0;
    spkcachePreds.reset();
    fifo = {};
    fifoLength = 0;
    fifoPreds.reset();
    // Leaves a mean of size zero, not D zeros, so updateSilenceProfile would have no dimension to
    // average.
    meanSilenceEmbedding = {};
    silenceFrameCount = 0;
}

} // namespace kelvane
