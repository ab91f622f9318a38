#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// A decoder model lacked an output it must give; what() is
// "RNNT decoder missing expected output: <name>".
class RnntDecoderError : public std::exception {
public:
    enum class Case { missingOutput };

    static RnntDecoderError missingOutput(std::string name);

    Case errorCase() const { return Case::missingOutput; }
    // The name of the missing output.
    const std::string& name() const { return name_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    explicit RnntDecoderError(std::string name);
    std::string name_;
    std::string description_;
};

// The tokens of one chunk. `tokenFrames[i]` is the encoder frame (counted from the start of
// the chunk's encoder output) at which `tokenIds[i]` was emitted; `eouDetected` says whether
// the model answered its end-of-utterance token anywhere in the chunk.
struct DecodeResult {
    std::vector<int> tokenIds;
    std::vector<int> tokenFrames;
    bool eouDetected = false;
};

// Greedy RNN-Transducer decoding with an end-of-utterance token, carrying the prediction
// network's state from chunk to chunk. Two modes, fixed at construction:
//
//   reference  prediction network "decoder": "targets" [1, 1] int32 (last token),
//              "target_length" [1] int32 (1), "h_in"/"c_in" [1, 1, 640] float32
//              -> "decoder" [1, H, steps] (the last step is used), "h_out", "c_out";
//              joint "joint_decision": "encoder_step" [1, H, 1], "decoder_step" [1, H, 1]
//              -> "token_id" (element 0)
//   fused      one model: "targets", "h_in", "c_in", "encoder_step" -> "token_id",
//              "h_out", "c_out" (one call per step instead of two)
//
// A blank (1026) ends the frame; at most two tokens are emitted per frame. The
// end-of-utterance token (1024) is noted and then treated like a blank: it is not emitted,
// leaves the state alone and ends the frame (asking again with unchanged inputs would give
// the same answer), and decoding goes on with the next frame, so speech after it in the same
// chunk is still transcribed. Only emitted tokens advance the state.
//
// Not safe for simultaneous use; its recognizer serialises the calls.
class RnntDecoder {
public:
    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr std::int64_t hiddenSize = 640;
    static constexpr std::int64_t layers = 1;

    // The prediction network's recurrent state and the token it is fed next. The arrays are
    // never written in place (each step's outputs replace them), so a copy of a State is a
    // snapshot.
    struct State {
        tolvek::ml::MLMultiArray hState; // [layers, 1, hiddenSize] float32
        tolvek::ml::MLMultiArray cState; // [layers, 1, hiddenSize] float32
        std::int32_t lastToken = blankId;
    };

    // Reference mode with `decoderModel` and `jointModel`, fused mode when `fusedModel` is
    // given (the other two are then never called).
    RnntDecoder(std::shared_ptr<const tolvek::ml::MLModel> decoderModel, std::shared_ptr<const tolvek::ml::MLModel> jointModel,
                std::shared_ptr<const tolvek::ml::MLModel> fusedModel = nullptr);

    // Zero states of [1, 1, 640] and the blank as last token.
    static State initialState();

    bool isFused() const { return fusedModel_ != nullptr; }
    const State& state() const { return state_; }
    void setState(State state) { state_ = std::move(state); }
    void resetState() { state_ = initialState(); }

    // Decodes frames skipFrames ... min(frames, validOutLen) - 1 of `encoderOutput`
    // ([1, H, frames], any strides) from the decoder's own state, which advances only when
    // the whole call succeeds: a failing step leaves it exactly as it was. `timeOffset` does
    // not affect decoding. Model errors pass through; a missing output throws
    // RnntDecoderError; an encoder output that is not three-dimensional throws
    // ASRError::processingFailed.
    DecodeResult decodeWithEOU(const tolvek::ml::MLMultiArray& encoderOutput, int timeOffset, int skipFrames,
                               std::optional<int> validOutLen);

    // The same from `state`, which is replaced by the state after the chunk only when the
    // call succeeds. Leaves the decoder's own state alone, so a caller can commit a chunk's
    // decoder state together with everything else the chunk changes.
    DecodeResult decode(const tolvek::ml::MLMultiArray& encoderOutput, int skipFrames, std::optional<int> validOutLen,
                        State& state) const;

private:
    struct Step {
        std::int32_t token = blankId;
        tolvek::ml::MLMultiArray hState;
        tolvek::ml::MLMultiArray cState;
    };
    Step referenceStep(const State& state, const tolvek::ml::MLMultiArray& encoderStep) const;
    Step fusedStep(const State& state, const tolvek::ml::MLMultiArray& encoderStep) const;
    static Step stepOf(const tolvek::ml::MLFeatureProvider& tokenOutput, const tolvek::ml::MLFeatureProvider& stateOutput);

    std::shared_ptr<const tolvek::ml::MLModel> decoderModel_;
    std::shared_ptr<const tolvek::ml::MLModel> jointModel_;
    std::shared_ptr<const tolvek::ml::MLModel> fusedModel_;
    State state_;
};

} // namespace kelvane
