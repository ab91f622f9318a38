/*
 * Holds the arrays that a prediction reads and writes, and serves them to the model by name. Each
 * state array is both an input and the backing of its "_new" output, so a step advances the state
 * in place. That holds only while options_ names the current arrays, so the constructor, setState
 * and setOutputProbs all end in pointBackings. Between steps, loadInputs refreshes just the
 * features, the mask and the warm-up count.
 */
#include "speech/Diarizer/LS-EEND/LSEENDInput.h"

#include "speech/Diarizer/LS-EEND/LSEENDError.h"

#include <cstring>

namespace kelvane {

using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// The exact count check keeps memcpy inside the array and rules out a partly filled input.
void copyIn(const MLMultiArray& array, const float* values, std::int64_t count) {
    if (count != array.count())
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(count) +
                                            " expected=" + std::to_string(array.count()));
    if (count > 0) std::memcpy(array.dataPointer(), values, static_cast<std::size_t>(count) * sizeof(float));
}

} // namespace

LSEENDInput::LSEENDInput(const LSEENDMetadata& m, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(m)), melFeatures_({1, m.melFrames(), m.nMels}, MLMultiArrayDataType::float32),
      decoderMask_({m.chunkSize}, MLMultiArrayDataType::float32),
      outputProbs_({1, m.chunkSize, m.maxSpeakers}, MLMultiArrayDataType::float32) {
    pointBackings();
}

// Must run after any backed array is replaced; otherwise the model would write to the old array
// while featureValue serves the new one.
void LSEENDInput::pointBackings() {
    options_.outputBackings = {
        {"probs", outputProbs_},
        {"enc_kv_new", state_.encRetKv},
        {"enc_scale_new", state_.encRetScale},
        {"enc_conv_cache_new", state_.encConvCache},
        {"cnn_window_new", state_.cnnWindow},
        {"dec_kv_new", state_.decRetKv},
        {"dec_scale_new", state_.decRetScale},
    };
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    pointBackings();
}

void LSEENDInput::setOutputProbs(MLMultiArray probs) {
    // Checked before anything is assigned, so a refused array leaves the current backing in place.
    if (probs.shape() != outputProbs_.shape())
        throw LSEENDError::invalidInputSize("Output probabilities of shape " + tolvek::ml::shapeText(probs.shape()) + " where " +
                                            tolvek::ml::shapeText(outputProbs_.shape()) + " is needed");
    outputProbs_ = std::move(probs);
    pointBackings();
}

void LSEENDInput::loadInputs(const float* melFeatures, std::int64_t melCount, const float* decoderMask, std::int64_t maskCount,
                             std::optional<std::int64_t> warmup) {
    copyIn(decoderMask_, decoderMask, maskCount);
    copyIn(melFeatures_, melFeatures, melCount);
    // A given count is stored without comparing it to the mask. Otherwise the zeros are counted: a
    // mask of 0, 0, 1, 1 gives 2. Either way warmupFrames changes only after both copies have
    // succeeded.
    if (warmup) {
        warmupFrames = *warmup;
        return;
    }
    std::int64_t zeros = 0;
    for (std::int64_t i = 0; i < maskCount; ++i) zeros += decoderMask[i] == 0.0f ? 1 : 0; // -0 counts as zero
    warmupFrames = zeros;
}

std::vector<std::string> LSEENDInput::featureNames() const {
    return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

// The names must match featureNames() one for one; an unknown name yields nothing rather than an
// error.
std::optional<MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return MLFeatureValue(melFeatures_);
    if (name == "enc_kv") return MLFeatureValue(state_.encRetKv);
    if (name == "enc_scale") return MLFeatureValue(state_.encRetScale);
    if (name == "enc_conv_cache") return MLFeatureValue(state_.encConvCache);
    if (name == "cnn_window") return MLFeatureValue(state_.cnnWindow);
    if (name == "dec_kv") return MLFeatureValue(state_.decRetKv);
    if (name == "dec_scale") return MLFeatureValue(state_.decRetScale);
    if (name == "valid_mask") return MLFeatureValue(decoderMask_);
    return std::nullopt;
}

} // namespace kelvane
