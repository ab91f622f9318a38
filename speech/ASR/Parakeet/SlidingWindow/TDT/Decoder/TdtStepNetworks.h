#pragma once

#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtJointDecision.h"

namespace kelvane {

// The two networks the greedy decode drives. The decode loop owns the step arrays and the
// order of calls; an implementation only evaluates. The recognizer's implementation runs
// the compiled decoder and joint models (TdtModelNetworks); tests substitute scripted ones.
class TdtStepNetworks {
public:
    virtual ~TdtStepNetworks() = default;

    // Runs the prediction network on `token` from `state`'s LSTM arrays, leaves the new
    // LSTM state in `state` and returns the "decoder" output ([1, 640, 1] or [1, 1, 640]).
    virtual MLMultiArray runDecoder(int token, TdtDecoderState& state) = 0;

    // Evaluates the joint on the current contents of "encoder_step" [1, H, 1] and
    // "decoder_step" [1, 640, 1]; top-K candidates only when asked for.
    virtual TdtJointDecision runJoint(const MLMultiArray& encoderStep, const MLMultiArray& decoderStep, bool needsTopK) = 0;
};

} // namespace kelvane
