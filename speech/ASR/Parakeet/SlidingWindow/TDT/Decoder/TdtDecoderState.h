#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"

#include <optional>

namespace kelvane {

using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLMultiArray;

// The prediction network's state carried from window to window of one stream.
//
// Copies share the two LSTM arrays (and the cached predictor output): decoding writes new
// values into them in place, so one state, or any copy of it, serves one decode at a time.
struct TdtDecoderState {
    static constexpr int hiddenSize = 640; // width of the prediction network

    MLMultiArray hiddenState;                    // "h_in": [layers, 1, 640] float32
    MLMultiArray cellState;                      // "c_in": [layers, 1, 640] float32
    std::optional<int> lastToken;                // last non-blank token the network consumed
    std::optional<MLMultiArray> predictorOutput; // "decoder" output the next decode starts from
    std::optional<int> timeJump;                 // where the last window's decoding stopped, from its end
                                                 // (negative: on a token it left to the next window)

    // Zeroed aligned arrays for a network of `decoderLayers` layers. Allocation failures
    // are thrown unchanged.
    explicit TdtDecoderState(int decoderLayers);
    // The same, with an allocation failure thrown as ASRError::processingFailed.
    static TdtDecoderState make(int decoderLayers);

    // Zeroes both arrays (keeping them) and clears the three optional fields.
    void reset();
    // Takes "h_out" and "c_out" when the provider has them.
    void update(const MLFeatureProvider& provider);
};

} // namespace kelvane
