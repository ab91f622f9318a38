#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/Unified/UnifiedConfig.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvane {

// Greedy RNN-Transducer decoding of unified encoder frames with the prediction network
// ("decoder": "targets", "target_length", "h_in", "c_in" -> "decoder", "h_out", "c_out") and
// a single-step joint that picks the token itself ("encoder_step", "decoder_step" ->
// "token_id" and, when the model has it, "token_prob"). Only emitted tokens advance the
// prediction network; a blank ends the frame, and at most maxSymbolsPerFrame tokens come
// from one frame.
//
// The state kept between calls is the input of the last decoder call (the last token and
// the LSTM state before it), so a stream decodes window after window as one sequence.
//
// Not safe for simultaneous use; its recognizer serialises the calls.
class UnifiedRnntDecoder {
public:
    struct Emission {
        int token = 0;  // never the blank
        int frame = 0;  // global encoder frame
        float prob = 0; // the joint's "token_prob", 0 when it gives none
        bool operator==(const Emission&) const = default;
    };

    // Never written in place: each decoder call's outputs replace the arrays, so a copy is a
    // snapshot its owner can put back.
    struct State {
        tolvek::ml::MLMultiArray hState; // [decoderLayers, 1, decoderHidden] float32
        tolvek::ml::MLMultiArray cState;
        std::int32_t lastToken = 0;
    };

    // Zero states and the blank as last token. Throws std::invalid_argument for a blank id
    // that does not fit in 32 bits.
    UnifiedRnntDecoder(std::shared_ptr<const tolvek::ml::MLModel> decoderModel,
                       std::shared_ptr<const tolvek::ml::MLModel> jointDecisionModel, UnifiedConfig config);

    const UnifiedConfig& config() const { return config_; }
    const State& state() const { return state_; }
    void setState(State state) { state_ = std::move(state); }
    State initialState() const;
    void reset() { state_ = initialState(); }

    // Decodes local frames [first, last) of `encoded` ([1, hidden, T], read through its
    // strides), numbering them from `globalFrameOffset`. The decoder runs once even for an
    // empty range. Any failure throws and leaves the state as it was; model errors pass
    // through, a missing output or a range outside the encoder's time axis throws
    // ASRError::processingFailed.
    std::vector<Emission> decode(const tolvek::ml::MLMultiArray& encoded, int first, int last, int globalFrameOffset);
    // The same from `state`, replaced by the state after the frames only on success.
    std::vector<Emission> decode(const tolvek::ml::MLMultiArray& encoded, int first, int last, int globalFrameOffset,
                                 State& state) const;

    // Frame `timeIndex` of `encoded` as a [1, hidden, 1] float32 array.
    static tolvek::ml::MLMultiArray extractEncoderStep(const tolvek::ml::MLMultiArray& encoded, int timeIndex);

private:
    struct DecoderStep {
        tolvek::ml::MLMultiArray decoder;
        tolvek::ml::MLMultiArray hOut;
        tolvek::ml::MLMultiArray cOut;
    };
    DecoderStep runDecoder(std::int32_t token, const tolvek::ml::MLMultiArray& h, const tolvek::ml::MLMultiArray& c) const;

    std::shared_ptr<const tolvek::ml::MLModel> decoderModel_;
    std::shared_ptr<const tolvek::ml::MLModel> jointDecisionModel_;
    UnifiedConfig config_;
    State state_;
};

} // namespace kelvane
