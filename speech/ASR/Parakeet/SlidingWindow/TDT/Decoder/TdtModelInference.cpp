/*
 * Runs the compiled decoder and joint models and turns their outputs into plain values. A decoder
 * call feeds one token, overwrites the LSTM state in place and returns a projection, which
 * normalizeDecoderProjection can bring into the joint's layout. A joint call then reads whatever
 * the encoder and decoder step arrays hold at that moment, so both must be filled first. The two
 * models share one options object, whose backing table is set anew before each prediction. Missing
 * outputs and unexpected types or shapes throw ASRError::processingFailed instead of yielding
 * wrong values.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.h"

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/StridedCopy.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "speech/Shared/ANEMemoryUtils.h"

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t decoderWidth = TdtDecoderState::hiddenSize;

// Used for error text only: {1, 640, 1} becomes "1x640x1", and an empty shape becomes an empty
// text.
std::string joinedDimensions(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "x" : "") + std::to_string(shape[i]);
    return text;
}

// An absent output and one that is not a multi-array give the same error, which names the output.
MLMultiArray jointOutput(const MLFeatureProvider& output, const std::string& name) {
    auto value = output.featureValue(name);
    auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) throw ASRError::processingFailed("Joint decision output missing " + name);
    return *array;
}

} // namespace

MLMultiArray extractFeatureValue(const MLFeatureProvider& provider, const std::string& key, const std::string& errorMessage) {
    auto value = provider.featureValue(key);
    auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) throw ASRError::processingFailed(errorMessage);
    return *array;
}

TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                                     const MLMultiArray& /*preparedDecoderStep*/, const MLModel& model,
                                                     const MLMultiArray& /*encoderStep*/, float* encoderDestPtr,
                                                     std::int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
                                                     const MLMultiArray& tokenIdBacking, const MLMultiArray& tokenProbBacking,
                                                     const MLMultiArray& durationBacking, bool needsTopK) {
    // Only the encoder side is written here. The pointer must lead into the array that
    // inputProvider serves, otherwise the joint would be evaluated on an earlier frame.
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
    return runJoint(model, inputProvider, tokenIdBacking, tokenProbBacking, durationBacking, needsTopK);
}

TdtJointDecision TdtModelInference::runJoint(const MLModel& model, const MLFeatureProvider& inputProvider,
                                             const MLMultiArray& tokenIdBacking, const MLMultiArray& tokenProbBacking,
                                             const MLMultiArray& durationBacking, bool needsTopK) {
    // The assignment replaces the whole table, so the "h_out" and "c_out" entries of a preceding
    // decoder call do not reach the joint model. The top-K outputs get no backing.
    predictionOptions_.outputBackings = {
        {"token_id", tokenIdBacking}, {"token_prob", tokenProbBacking}, {"duration", durationBacking}};
    const auto output = model.prediction(inputProvider, predictionOptions_);
    // The values come from the returned provider rather than from the backings, so they are right
    // whether or not the model wrote into the supplied arrays.
    const MLMultiArray tokenId = jointOutput(*output, "token_id");
    const MLMultiArray tokenProb = jointOutput(*output, "token_prob");
    const MLMultiArray duration = jointOutput(*output, "duration");
    // The element count is tested, not the rank, so [1] passes as well as [1, 1, 1]. A count of
    // zero is refused too, which makes reading element 0 below valid.
    if (tokenId.count() != 1 || tokenProb.count() != 1 || duration.count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");

    TdtJointDecision decision;
    // Element 0 in each array's own type, converted exactly.
    decision.token = static_cast<int>(tokenId[0]);
    decision.probability = static_cast<float>(tokenProb[0]);
    decision.durationBin = static_cast<int>(duration[0]);
    // Entry i of the ids belongs to entry i of the logits, hence the checks for a pair and for
    // equal lengths. A model that offers neither is accepted and both fields stay empty, just as
    // when top-K was not asked for.
    if (needsTopK) {
        auto ids = extractInt32Array(*output, "top_k_ids");
        auto logits = extractFloat32Array(*output, "top_k_logits");
        if (ids.has_value() != logits.has_value())
            throw ASRError::processingFailed("Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        if (ids && ids->size() != logits->size())
            throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) + " vs " +
                                             std::to_string(logits->size()));
        decision.topKIds = std::move(ids);
        decision.topKLogits = std::move(logits);
    }
    return decision;
}

MLMultiArray TdtModelInference::normalizeDecoderProjection(const MLMultiArray& projection,
                                                           const std::optional<MLMultiArray>& destination) {
    const auto& shape = projection.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + tolvek::ml::shapeText(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MLMultiArrayDataType::float32)
        throw ASRError::processingFailed(std::string("Unsupported decoder projection type: ") +
                                         tolvek::ml::dataTypeName(projection.dataType()));
    // Finds which axis carries the hidden values: [1, 1, 640] gives hidden axis 2 and time axis 1,
    // [1, 640, 1] gives 1 and 2. The last axis is tried first, so [1, 640, 640] is read as hidden
    // axis 2 and then fails the time check, because 640 is not 1.
    int hiddenAxis = 0;
    int timeAxis = 0;
    if (shape[2] == decoderWidth) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == decoderWidth) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + tolvek::ml::shapeText(shape));
    }
    if (shape[static_cast<std::size_t>(timeAxis)] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + tolvek::ml::shapeText(shape));

    MLMultiArray target;
    if (destination) {
        // The copy below writes decoderWidth floats along axis 1, so a destination of another type
        // or shape has to be refused before its pointer is used.
        if (destination->dataType() != MLMultiArrayDataType::float32 ||
            destination->shape() != std::vector<std::int64_t>{1, decoderWidth, 1})
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + joinedDimensions(destination->shape()));
        target = *destination;
    } else {
        target = ANEMemoryUtils::createAlignedArray({1, decoderWidth, 1}, MLMultiArrayDataType::float32, true);
    }
    // Neighbouring hidden values need not be adjacent in memory, since the rows may be padded, so
    // both steps are taken from the arrays. The other two axes have length 1, which leaves one
    // stride per side to follow from the data pointer.
    const std::int64_t sourceStride = projection.strides()[static_cast<std::size_t>(hiddenAxis)];
    const std::int64_t destinationStride = target.strides()[1];
    // Both strides are checked before the copy starts, so a range error leaves the destination as
    // it was.
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    copyStrided(static_cast<const float*>(projection.dataPointer()), sourceStride, static_cast<float*>(target.dataPointer()),
                destinationStride, decoderWidth);
    return target;
}

namespace {

// Keeps two cases apart: an absent output, or one that is not a multi-array, gives nullopt, which
// runJoint can treat as optional, while an array of the wrong type throws, so its bytes are not
// reinterpreted.
template <class T>
std::optional<std::vector<T>> extractArray(const MLFeatureProvider& provider, const std::string& key, MLMultiArrayDataType type,
                                           const char* typeWord) {
    auto value = provider.featureValue(key);
    auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) return std::nullopt;
    if (array->dataType() != type)
        throw ASRError::processingFailed(std::string("Expected ") + typeWord + " for " + key + ", got " +
                                         std::to_string(static_cast<std::int32_t>(array->dataType())));
    // Contiguous storage can be copied as one run of count() elements. The cast is valid because
    // the type check above has already matched the array's type to T.
    if (array->isContiguous()) {
        const auto* data = static_cast<const std::conditional_t<std::is_same_v<T, int>, std::int32_t, float>*>(array->dataPointer());
        return std::vector<T>(data, data + array->count());
    }
    // Padded or strided storage: element by element, never past the array's memory.
    if constexpr (std::is_same_v<T, int>) {
        const auto values = array->toInt32s();
        return std::vector<int>(values.begin(), values.end());
    } else {
        return array->toFloats();
    }
}

} // namespace

std::optional<std::vector<int>> TdtModelInference::extractInt32Array(const MLFeatureProvider& provider, const std::string& key) {
    return extractArray<int>(provider, key, MLMultiArrayDataType::int32, "Int32");
}

std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const MLFeatureProvider& provider, const std::string& key) {
    return extractArray<float>(provider, key, MLMultiArrayDataType::float32, "Float32");
}

// The two models and the inference object are held by reference and must outlive this object. The
// inference object's options are rewritten by both runDecoder and runJoint, so the calls must not
// overlap.
TdtModelNetworks::TdtModelNetworks(const MLModel& decoderModel, const MLModel& jointModel, TdtModelInference& inference)
    : decoderModel_(decoderModel), jointModel_(jointModel), inference_(inference), targets_({1, 1}, MLMultiArrayDataType::int32),
      targetLength_({1}, MLMultiArrayDataType::int32), tokenIdBacking_({1, 1, 1}, MLMultiArrayDataType::int32),
      tokenProbBacking_({1, 1, 1}, MLMultiArrayDataType::float32), durationBacking_({1, 1, 1}, MLMultiArrayDataType::int32) {
    // Each decoder call passes exactly one token, so the length is set once here and reused.
    targetLength_.set(0, 1);
}

// The previous LSTM state is lost in this call, so running the same token twice advances the state
// twice. A caller that may need to go back has to keep its own copy beforehand.
MLMultiArray TdtModelNetworks::runDecoder(int token, TdtDecoderState& state) {
    targets_.set(0, token);
    const auto input = MLDictionaryFeatureProvider::of(
        {{"targets", targets_}, {"target_length", targetLength_}, {"h_in", state.hiddenState}, {"c_in", state.cellState}});
    // The new LSTM state lands in the arrays it was read from.
    auto& options = inference_.predictionOptions();
    options.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
    const auto output = decoderModel_.prediction(input, options);
    // The state is updated before the projection is looked up, so a missing "decoder" output
    // throws when the state has already moved on.
    state.update(*output);
    return extractFeatureValue(*output, "decoder", "Invalid decoder output");
}

TdtJointDecision TdtModelNetworks::runJoint(const MLMultiArray& encoderStep, const MLMultiArray& decoderStep, bool needsTopK) {
    // The provider is rebuilt only when one of the two arrays is a different object. New contents
    // in the same arrays need no rebuild, so a loop that refills its two step arrays creates the
    // provider once.
    if (!jointInput_ || !jointInput_->encoderStep().isSameObject(encoderStep) || !jointInput_->decoderStep().isSameObject(decoderStep))
        jointInput_ = std::make_unique<ReusableJointInputProvider>(encoderStep, decoderStep);
    return inference_.runJoint(jointModel_, *jointInput_, tokenIdBacking_, tokenProbBacking_, durationBacking_, needsTopK);
}

} // namespace kelvane
