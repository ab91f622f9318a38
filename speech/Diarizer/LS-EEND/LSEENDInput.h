#pragma once

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "speech/Diarizer/LS-EEND/LSEENDState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// The model's inputs for one stream, reused for every block:
//   "features"   `melFeatures`  [1, melFrames, nMels] float32, frame-major
//   "valid_mask" `decoderMask`  [chunkSize] float32, 1 = reported frame, 0 = warm-up
//   "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale": the state.
// The prediction options back "probs" with `outputProbs` [1, chunkSize, maxSpeakers] and
// every "<state>_new" output with the state array it replaces, so after a step the state
// holds the next block's memories and nothing is copied. Not locked: one step at a time.
class LSEENDInput : public tolvek::ml::MLFeatureProvider {
public:
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const { return state_; }
    // Takes `state`'s arrays as the live state and points the backings at them.
    void setState(LSEENDState state);
    const tolvek::ml::MLMultiArray& melFeatures() const { return melFeatures_; }
    const tolvek::ml::MLMultiArray& decoderMask() const { return decoderMask_; }
    const tolvek::ml::MLMultiArray& outputProbs() const { return outputProbs_; }
    // Replaces the array "probs" is written into (same shape; any strides).
    void setOutputProbs(tolvek::ml::MLMultiArray probs);
    const tolvek::ml::MLPredictionOptions& predictionOptions() const { return options_; }

    std::int64_t warmupFrames = 0;

    // Copies the mask, then the features, in (each count must match the array's; a bad
    // feature buffer leaves the new mask in place). Without `warmupFrames` the warm-up is
    // the number of mask entries equal to zero.
    void loadInputs(const float* melFeatures, std::int64_t melCount, const float* decoderMask, std::int64_t maskCount,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);
    void loadInputs(const std::vector<float>& melFeatures, const std::vector<float>& decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt) {
        loadInputs(melFeatures.data(), static_cast<std::int64_t>(melFeatures.size()), decoderMask.data(),
                   static_cast<std::int64_t>(decoderMask.size()), warmupFrames);
    }
    void resetState() { state_.reset(); }

    std::vector<std::string> featureNames() const override;
    std::optional<tolvek::ml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    void pointBackings();

    LSEENDState state_;
    tolvek::ml::MLMultiArray melFeatures_, decoderMask_, outputProbs_;
    tolvek::ml::MLPredictionOptions options_;
};

} // namespace kelvane
