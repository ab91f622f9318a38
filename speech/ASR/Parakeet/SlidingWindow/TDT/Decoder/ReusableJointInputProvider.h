#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"

namespace kelvane {

using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLMultiArray;

// The joint's input for every step of one window: "encoder_step" and "decoder_step" are
// read at prediction time, so rewriting the two arrays is all a new step needs.
class ReusableJointInputProvider final : public tolvek::ml::MLFeatureProvider {
public:
    ReusableJointInputProvider(MLMultiArray encoderStep, MLMultiArray decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

    const MLMultiArray& encoderStep() const { return encoderStep_; }
    const MLMultiArray& decoderStep() const { return decoderStep_; }

    std::vector<std::string> featureNames() const override { return {"decoder_step", "encoder_step"}; }
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
        if (name == "encoder_step") return MLFeatureValue(encoderStep_);
        if (name == "decoder_step") return MLFeatureValue(decoderStep_);
        return std::nullopt;
    }

private:
    MLMultiArray encoderStep_;
    MLMultiArray decoderStep_;
};

} // namespace kelvane
