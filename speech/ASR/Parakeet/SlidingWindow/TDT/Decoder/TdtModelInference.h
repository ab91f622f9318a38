#pragma once

#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtJointDecision.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtStepNetworks.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

using tolvek::ml::MLModel;
using tolvek::ml::MLPredictionOptions;

// The named multi-array output of a prediction; throws ASRError::processingFailed with
// `errorMessage` when it is missing or not a multi-array.
MLMultiArray extractFeatureValue(const tolvek::ml::MLFeatureProvider& provider, const std::string& key,
                                 const std::string& errorMessage);

// Calls of the compiled decoder and joint models with preallocated outputs. One value
// serves one decode at a time: its prediction options' backing table is replaced before
// every call.
class TdtModelInference {
public:
    MLPredictionOptions& predictionOptions() { return predictionOptions_; }

    // Copies frame `timeIndex` into the encoder step (through `encoderDestPtr` with its
    // axis-1 stride) and evaluates the joint, whose decoder side is already in place.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                      const MLMultiArray& preparedDecoderStep, const MLModel& model, const MLMultiArray& encoderStep,
                                      float* encoderDestPtr, std::int64_t encoderDestStride,
                                      const ReusableJointInputProvider& inputProvider, const MLMultiArray& tokenIdBacking,
                                      const MLMultiArray& tokenProbBacking, const MLMultiArray& durationBacking, bool needsTopK);

    // One joint evaluation on whatever the provider's arrays hold: "token_id" int32,
    // "token_prob" float32 and "duration" int32 into the three [1, 1, 1] backings; the
    // pair "top_k_ids"/"top_k_logits" only when asked for.
    TdtJointDecision runJoint(const MLModel& model, const tolvek::ml::MLFeatureProvider& inputProvider,
                              const MLMultiArray& tokenIdBacking, const MLMultiArray& tokenProbBacking,
                              const MLMultiArray& durationBacking, bool needsTopK);

    // Copies a "decoder" output laid out [1, 640, 1] or [1, 1, 640] into the joint's
    // [1, 640, 1] layout (a new aligned array when no destination is given).
    static MLMultiArray normalizeDecoderProjection(const MLMultiArray& projection,
                                                   const std::optional<MLMultiArray>& destination = std::nullopt);

    static std::optional<std::vector<int>> extractInt32Array(const tolvek::ml::MLFeatureProvider& provider, const std::string& key);
    static std::optional<std::vector<float>> extractFloat32Array(const tolvek::ml::MLFeatureProvider& provider,
                                                                 const std::string& key);

private:
    MLPredictionOptions predictionOptions_;
};

// The recognizer's networks: the compiled decoder ("targets" [1, 1] int32, "target_length"
// [1] int32, "h_in"/"c_in" [layers, 1, 640] float32 in; "decoder", "h_out", "c_out" out,
// the LSTM outputs written straight back into the state's arrays) and joint decision
// models, with every step's arrays allocated once.
class TdtModelNetworks final : public TdtStepNetworks {
public:
    // Throws what allocating the working arrays throws.
    TdtModelNetworks(const MLModel& decoderModel, const MLModel& jointModel, TdtModelInference& inference);

    MLMultiArray runDecoder(int token, TdtDecoderState& state) override;
    TdtJointDecision runJoint(const MLMultiArray& encoderStep, const MLMultiArray& decoderStep, bool needsTopK) override;

private:
    const MLModel& decoderModel_;
    const MLModel& jointModel_;
    TdtModelInference& inference_;
    MLMultiArray targets_;
    MLMultiArray targetLength_;
    MLMultiArray tokenIdBacking_;
    MLMultiArray tokenProbBacking_;
    MLMultiArray durationBacking_;
    std::unique_ptr<ReusableJointInputProvider> jointInput_;
};

} // namespace kelvane
