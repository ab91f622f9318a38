/*
 * Turns one chunk of encoder output into token ids by greedy search. Each frame is cut out as a
 * column and run, with the last token and the recurrent states, through either a prediction model
 * followed by a joint model or a single fused model. Both routes end in stepOf, so the decoding
 * loop handles one kind of Step whichever mode is set. An emitted token and its new states become
 * the input of the next step. decodeWithEOU carries the member state across chunks, while decode
 * works on a state its caller supplies.
 */
#include "speech/ASR/Parakeet/Streaming/RnntDecoder.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/StreamingArrays.h"

#include <algorithm>
#include <limits>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

RnntDecoderError RnntDecoderError::missingOutput(std::string name) { return RnntDecoderError(std::move(name)); }

// name_ is declared before description_ and so is initialised first; the message reads the member
// because the parameter has been moved from by then.
RnntDecoderError::RnntDecoderError(std::string name)
    : name_(std::move(name)), description_("RNNT decoder missing expected output: " + name_) {}

namespace {

// An absent output and one that holds something other than a multi-array end in the same error.
MLMultiArray rnntOutput(const MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) throw RnntDecoderError::missingOutput(name);
    return *array;
}

std::int32_t tokenOf(const MLMultiArray& tokenId) {
    if (tokenId.count() < 1) throw RnntDecoderError::missingOutput("token_id");
    // A double holds each int32 exactly, so the limits compare without rounding. NaN fails both
    // comparisons, which is why the test is written as a negated range.
    const double value = tokenId[0];
    // A float output is read as an integer; one that no int32 holds is no token at all.
    if (!(value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()))
        throw ASRError::processingFailed("Joint returned a token id outside the int32 range");
    // Truncates toward zero: 7.9 becomes token 7. The range check has to come first, since casting
    // an out-of-range double is undefined.
    return static_cast<std::int32_t>(value);
}

MLMultiArray int32Scalar(std::vector<std::int64_t> shape, std::int32_t value) {
    MLMultiArray array(shape, MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(array.dataPointer())[0] = value;
    return array;
}

} // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<const tolvek::ml::MLModel> decoderModel,
                         std::shared_ptr<const tolvek::ml::MLModel> jointModel, std::shared_ptr<const tolvek::ml::MLModel> fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), fusedModel_(std::move(fusedModel)),
      state_(initialState()) {}

RnntDecoder::State RnntDecoder::initialState() {
    return {MLMultiArray({layers, 1, hiddenSize}, MLMultiArrayDataType::float32),
            MLMultiArray({layers, 1, hiddenSize}, MLMultiArrayDataType::float32), blankId};
}

DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int /*timeOffset*/, int skipFrames,
                                        std::optional<int> validOutLen) {
    return decode(encoderOutput, skipFrames, validOutLen, state_);
}

DecodeResult RnntDecoder::decode(const MLMultiArray& encoderOutput, int skipFrames, std::optional<int> validOutLen,
                                 State& state) const {
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3 || shape[0] < 1)
        throw ASRError::processingFailed("Encoder output must be [1, hidden, frames], got " + tolvek::ml::shapeText(shape));
    const std::int64_t frames = shape[2];
    // With 20 frames and validOutLen 12 the loop stops after frame 11; a zero or negative length
    // decodes nothing.
    const std::int64_t end = validOutLen ? std::min<std::int64_t>(frames, *validOutLen) : frames;

    // Steps advance this copy, so an exception from a model call or a missing output leaves the
    // caller's state as it was.
    State working = state;
    DecodeResult result;
    // t counts from the start of the chunk even when frames are skipped: skipFrames 2 and end 5
    // visit 2, 3 and 4, and those numbers go into tokenFrames.
    for (std::int64_t t = std::max(skipFrames, 0); t < end; ++t) {
        const MLMultiArray encoderStep = frameColumn(encoderOutput, t);
        // The cap ends a frame on which the model never answers blank. Tokens 5 and 9 on frame 3
        // give tokenFrames 3, 3, and frame 4 then starts with 9 as the last token.
        for (int emitted = 0; emitted < maxSymbolsPerStep; ++emitted) {
            Step step = fusedModel_ ? fusedStep(working, encoderStep) : referenceStep(working, encoderStep);
            if (step.token == eouId) {
                result.eouDetected = true;
                break;
            }
            // Leaving before the assignment below discards the states this step returned, so the
            // next frame starts from those of the last emitted token.
            if (step.token == blankId) break;
            result.tokenIds.push_back(step.token);
            result.tokenFrames.push_back(static_cast<int>(t));
            working = {std::move(step.hState), std::move(step.cState), step.token};
        }
    }
    state = std::move(working);
    return result;
}

RnntDecoder::Step RnntDecoder::referenceStep(const State& state, const MLMultiArray& encoderStep) const {
    const auto prediction = decoderModel_->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
        {"targets", MLFeatureValue(int32Scalar({1, 1}, state.lastToken))},
        {"target_length", MLFeatureValue(int32Scalar({1}, 1))},
        {"h_in", MLFeatureValue(state.hState)},
        {"c_in", MLFeatureValue(state.cState)},
    }));
    MLMultiArray decoderStep = rnntOutput(*prediction, "decoder");
    // With several steps the joint gets the last one as a column: shape [1, 640, 3] yields step 2.
    // A single step is passed on unchanged.
    if (decoderStep.shape().size() == 3 && decoderStep.shape()[2] >= 2)
        decoderStep = frameColumn(decoderStep, decoderStep.shape()[2] - 1);
    const auto joint = jointModel_->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
        {"encoder_step", MLFeatureValue(encoderStep)},
        {"decoder_step", MLFeatureValue(decoderStep)},
    }));
    // The joint supplies the token, but the recurrent states come from the prediction network's
    // output.
    return stepOf(*joint, *prediction);
}

RnntDecoder::Step RnntDecoder::fusedStep(const State& state, const MLMultiArray& encoderStep) const {
    const auto output = fusedModel_->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
        {"targets", MLFeatureValue(int32Scalar({1, 1}, state.lastToken))},
        {"h_in", MLFeatureValue(state.hState)},
        {"c_in", MLFeatureValue(state.cState)},
        {"encoder_step", MLFeatureValue(encoderStep)},
    }));
    return stepOf(*output, *output);
}

// The token from "token_id", then the new states from "h_out" and "c_out", in that order.
RnntDecoder::Step RnntDecoder::stepOf(const MLFeatureProvider& tokenOutput, const MLFeatureProvider& stateOutput) {
    Step step;
    step.token = tokenOf(rnntOutput(tokenOutput, "token_id"));
    step.hState = rnntOutput(stateOutput, "h_out");
    step.cState = rnntOutput(stateOutput, "c_out");
    return step;
}

} // namespace kelvane
