/*
 * Turns encoder frames into timed tokens by alternating two models: the joint proposes a token for
 * a frame, and each accepted token is fed to the decoder model, whose output the joint sees next.
 * The member state_ carries the sequence from one decode call to the next; the overload taking a
 * State does the work and lets a caller decode from a state of its own. Both replace the state
 * only after the whole range has succeeded.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedRnntDecoder.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/StreamingArrays.h"
#include "speech/ASR/Parakeet/Unified/UnifiedFeatureProviders.h"
#include "speech/Shared/ANEMemoryUtils.h"

#include <limits>
#include <stdexcept>

namespace kelvane {

using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

MLMultiArray zeroState(const UnifiedConfig& config) {
    MLMultiArray array({config.decoderLayers, 1, config.decoderHidden}, MLMultiArrayDataType::float32);
    reset(array, 0.0);
    return array;
}

} // namespace

UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<const tolvek::ml::MLModel> decoderModel,
                                       std::shared_ptr<const tolvek::ml::MLModel> jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)), jointDecisionModel_(std::move(jointDecisionModel)), config_(config) {
    // Checked before initialState, which narrows the blank id to 32 bits; a larger value would be
    // changed by that cast and no longer match the blank the joint returns.
    if (config_.blankIdx < std::numeric_limits<std::int32_t>::min() || config_.blankIdx > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("the blank id must fit in 32 bits");
    state_ = initialState();
}

UnifiedRnntDecoder::State UnifiedRnntDecoder::initialState() const {
    return State{zeroState(config_), zeroState(config_), static_cast<std::int32_t>(config_.blankIdx)};
}

// Copies one time column into a dense array. The time index is not checked here, so callers must
// keep it within the third dimension, as decode does with its range check.
MLMultiArray UnifiedRnntDecoder::extractEncoderStep(const MLMultiArray& encoded, int timeIndex) {
    const auto& shape = encoded.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Unified encoder output must have three dimensions");
    const std::int64_t hidden = shape[1];
    const auto& strides = encoded.strides();
    MLMultiArray step({1, hidden, 1}, MLMultiArrayDataType::float32);
    auto* out = static_cast<float*>(step.dataPointer());
    // Strides count elements. With shape [1, 4, 3] and strides {12, 3, 1}, frame 2 has base 2 and
    // reads offsets 2, 5, 8 and 11.
    const std::int64_t base = timeIndex * strides[2];
    if (encoded.dataType() == MLMultiArrayDataType::float32) {
        const auto* in = static_cast<const float*>(encoded.dataPointer());
        for (std::int64_t i = 0; i < hidden; ++i) out[i] = in[base + i * strides[1]];
    } else {
        for (std::int64_t i = 0; i < hidden; ++i) out[i] = static_cast<float>(encoded.valueAtOffset(base + i * strides[1]));
    }
    return step;
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token, const MLMultiArray& h,
                                                               const MLMultiArray& c) const {
    // One token per call: targets is a 1x1 array and its length is 1.
    const UnifiedDecoderFeatureProvider input(h, c, int32Array({1, 1}, token), int32Array({1}, 1));
    const auto output = decoderModel_->prediction(input);
    auto array = [&](const char* name) -> std::optional<MLMultiArray> {
        auto value = output->featureValue(name);
        return value ? value->multiArrayValue() : std::nullopt;
    };
    auto decoder = array("decoder");
    auto hOut = array("h_out");
    auto cOut = array("c_out");
    if (!decoder || !hOut || !cOut) throw ASRError::processingFailed("Unified decoder failed");
    return {std::move(*decoder), std::move(*hOut), std::move(*cOut)};
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoded, int first, int last,
                                                                     int globalFrameOffset) {
    return decode(encoded, first, last, globalFrameOffset, state_);
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoded, int first, int last,
                                                                     int globalFrameOffset, State& state) const {
    // A range past the encoder's time axis would read outside its memory.
    if (encoded.shape().size() != 3) throw ASRError::processingFailed("Unified encoder output must have three dimensions");
    if (first < 0 || (first < last && last > encoded.shape()[2]))
        throw ASRError::processingFailed("Unified decode range lies outside the encoder output");
    std::int32_t token = state.lastToken;
    MLMultiArray h = state.hState;
    MLMultiArray c = state.cState;
    // The state holds the inputs of the last decoder call, not its output, so that call is
    // repeated here to get the output the joint needs. A fresh state feeds the blank with zero
    // arrays.
    DecoderStep step = runDecoder(token, h, c);
    std::vector<Emission> emissions;
    for (int t = first; t < last; ++t) {
        const MLMultiArray encoderStep = extractEncoderStep(encoded, t);
        // The decoder output outlives the frame: after a blank the next frame is paired with the
        // same step. The limit keeps a joint that never answers blank from holding the loop on one
        // frame forever.
        for (int symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            const UnifiedJointDecisionFeatureProvider input(encoderStep, step.decoder);
            const auto output = jointDecisionModel_->prediction(input);
            const auto id = output->featureValue("token_id");
            const auto idArray = id ? id->multiArrayValue() : std::nullopt;
            if (!idArray || idArray->count() < 1) throw ASRError::processingFailed("Unified joint decision missing token_id");
            const auto next = static_cast<std::int32_t>((*idArray)[0]);
            if (next == config_.blankIdx) break;
            float prob = 0;
            if (const auto p = output->featureValue("token_prob")) {
                if (const auto probArray = p->multiArrayValue(); probArray && probArray->count() > 0)
                    prob = static_cast<float>((*probArray)[0]);
            }
            // Frames are numbered across the stream: local frame 3 with an offset of 100 is
            // reported as 103.
            emissions.push_back({next, t + globalFrameOffset, prob});
            // The state that came out of the previous call becomes the input for the new token. h,
            // c and token thus describe the call that produced the current step, which is what the
            // saved state must contain for the next decode to repeat it.
            h = step.hOut;
            c = step.cOut;
            token = next;
            step = runDecoder(token, h, c);
        }
    }
    // Written last, because an exception from either model must leave the caller's state
    // untouched.
    state = State{std::move(h), std::move(c), token};
    return emissions;
}

} // namespace kelvane
