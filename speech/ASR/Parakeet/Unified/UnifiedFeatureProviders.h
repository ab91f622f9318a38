#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"

#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// Inputs of the unified models, built per call. Each lookup tells its names apart by a cheap
// test (length or first letter) instead of comparing them, and answers any other name too:
// this holds only because a model asks a provider for its declared input names alone.

// "mel", "mel_length".
class UnifiedEncoderFeatureProvider : public tolvek::ml::MLFeatureProvider {
public:
    UnifiedEncoderFeatureProvider(tolvek::ml::MLMultiArray mel, tolvek::ml::MLMultiArray melLength)
        : mel_(std::move(mel)), melLength_(std::move(melLength)) {}
    std::vector<std::string> featureNames() const override { return {"mel", "mel_length"}; }
    std::optional<tolvek::ml::MLFeatureValue> featureValue(const std::string& name) const override {
        return tolvek::ml::MLFeatureValue(name.size() == 3 ? mel_ : melLength_);
    }

private:
    tolvek::ml::MLMultiArray mel_;
    tolvek::ml::MLMultiArray melLength_;
};

// "targets", "target_length", "h_in", "c_in".
class UnifiedDecoderFeatureProvider : public tolvek::ml::MLFeatureProvider {
public:
    UnifiedDecoderFeatureProvider(tolvek::ml::MLMultiArray hIn, tolvek::ml::MLMultiArray cIn, tolvek::ml::MLMultiArray targets,
                                  tolvek::ml::MLMultiArray targetLength)
        : hIn_(std::move(hIn)), cIn_(std::move(cIn)), targets_(std::move(targets)), targetLength_(std::move(targetLength)) {}
    std::vector<std::string> featureNames() const override { return {"targets", "target_length", "h_in", "c_in"}; }
    std::optional<tolvek::ml::MLFeatureValue> featureValue(const std::string& name) const override {
        if (name.size() == 7) return tolvek::ml::MLFeatureValue(targets_);
        if (name.size() == 4) return tolvek::ml::MLFeatureValue(name.front() == 'h' ? hIn_ : cIn_);
        return tolvek::ml::MLFeatureValue(targetLength_);
    }

private:
    tolvek::ml::MLMultiArray hIn_;
    tolvek::ml::MLMultiArray cIn_;
    tolvek::ml::MLMultiArray targets_;
    tolvek::ml::MLMultiArray targetLength_;
};

// "encoder_step", "decoder_step".
class UnifiedJointDecisionFeatureProvider : public tolvek::ml::MLFeatureProvider {
public:
    UnifiedJointDecisionFeatureProvider(tolvek::ml::MLMultiArray encoderStep, tolvek::ml::MLMultiArray decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}
    std::vector<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
    std::optional<tolvek::ml::MLFeatureValue> featureValue(const std::string& name) const override {
        return tolvek::ml::MLFeatureValue(!name.empty() && name.front() == 'e' ? encoderStep_ : decoderStep_);
    }

private:
    tolvek::ml::MLMultiArray encoderStep_;
    tolvek::ml::MLMultiArray decoderStep_;
};

} // namespace kelvane
