#pragma once

#include "platform/ml/MLMultiArray.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"

namespace kelvane {

// The recurrent memories one step reads and the next continues from; all float32,
// contiguous, 64-byte aligned (owned multi-arrays):
//   encRetKv     [encNLayers, 1, nHeads, headDim, headDim]   "enc_kv"
//   encRetScale  [encNLayers, 1]                             "enc_scale"
//   encConvCache [encNLayers, 1, convKernelSize, nUnits]     "enc_conv_cache"
//   cnnWindow    [1, nUnits, 2 × convDelay]                  "cnn_window"
//   decRetKv     [decNLayers, maxNspks, nHeads, headDim, headDim] "dec_kv"
//   decRetScale  [decNLayers, 1]                             "dec_scale"
// Arrays are references: copying the struct shares them; `copy()` is the deep copy.
struct LSEENDState {
    tolvek::ml::MLMultiArray encRetKv, encRetScale, encConvCache, cnnWindow, decRetKv, decRetScale;

    LSEENDState() = default;
    LSEENDState(tolvek::ml::MLMultiArray encRetKv, tolvek::ml::MLMultiArray encRetScale, tolvek::ml::MLMultiArray encConvCache,
                tolvek::ml::MLMultiArray cnnWindow, tolvek::ml::MLMultiArray decRetKv, tolvek::ml::MLMultiArray decRetScale);
    // Six zeroed arrays with the shapes of `metadata` (checked by LSEENDMetadata::decode).
    explicit LSEENDState(const LSEENDMetadata& metadata);

    // New arrays with this state's values.
    LSEENDState copy() const;
    // Writes this state's values into `other`'s arrays (same shapes).
    void copy(LSEENDState& other) const;
    void reset();
};

// Element copy between two arrays of one shape that honours both arrays' strides.
void strideAwareCopy(const tolvek::ml::MLMultiArray& from, const tolvek::ml::MLMultiArray& to);

} // namespace kelvane
