/*
 * Creates, clears and refreshes the recurrent state that one stream carries between windows.
 * Construction and reset both leave the two arrays at zero, while update swaps in the arrays a
 * network run returned.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace kelvane {

TdtDecoderState::TdtDecoderState(int decoderLayers) {
    const std::vector<std::int64_t> shape{decoderLayers, 1, hiddenSize};
    hiddenState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
    cellState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
    kelvane::reset(hiddenState, 0);
    kelvane::reset(cellState, 0);
}

TdtDecoderState TdtDecoderState::make(int decoderLayers) {
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& e) {
        // Running out of memory for a state is a failed transcription, not a reason to
        // end the process.
        throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") + e.what());
    }
}

void TdtDecoderState::reset() {
    // The arrays are zeroed in place, so copies of this state that share them are cleared too.
    kelvane::reset(hiddenState, 0);
    kelvane::reset(cellState, 0);
    // With lastToken and predictorOutput both empty, the next greedy decode primes the network
    // from the blank again.
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const MLFeatureProvider& provider) {
    // Each output is taken on its own; one that is missing or holds no array leaves the previous
    // state standing.
    if (auto h = provider.featureValue("h_out")) {
        if (auto array = h->multiArrayValue()) hiddenState = *array;
    }
    if (auto c = provider.featureValue("c_out")) {
        if (auto array = c->multiArrayValue()) cellState = *array;
    }
}

} // namespace kelvane
