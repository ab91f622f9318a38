// The cache-external greedy decoding loop of CoherePipeline and its helpers.
#include "speech/ASR/Cohere/CoherePipeline.h"

#include "platform/ml/Float16.h"
#include "platform/ml/MLFeatureValue.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/ASR/Shared/LogitsArgmax.h"
#include "speech/ASR/Shared/OutputArrays.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kelvane {

using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

constexpr int layers = CohereAsrConfig::numDecoderLayers;
// Marks a closed attention position, while zero leaves it open. The value lies within float16's
// finite range of about ±65504, so a mask can be built in either float type.
constexpr float maskedValue = -10000.0f;
// Applied only to the float32 copy of the scores; float16 could not hold it as a finite number.
constexpr float bannedScore = -1e9f;
// Used both to allocate the first caches and to check each cache the decoder returns, because a
// returned cache becomes the next step's input.
const std::vector<std::int64_t> cacheShape{1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen, CohereAsrConfig::headDim};

// Feature names of the loop, made once: input_id, position_id, encoder_hidden_states,
// cross_attention_mask, attention_mask, then k_cache_i and v_cache_i for each layer.
struct DecoderNames {
    // The position of a name here is its slot number in DecoderInputs, so the order must agree
    // with cacheSlot and with the fixed slots 0 to 4 that the loop fills.
    std::vector<std::string> inputs;
    std::array<std::string, layers> kOut, vOut;
    DecoderNames() {
        inputs = {"input_id", "position_id", "encoder_hidden_states", "cross_attention_mask", "attention_mask"};
        for (int i = 0; i < layers; ++i) {
            inputs.push_back("k_cache_" + std::to_string(i));
            inputs.push_back("v_cache_" + std::to_string(i));
            kOut[static_cast<std::size_t>(i)] = "k_cache_" + std::to_string(i) + "_out";
            vOut[static_cast<std::size_t>(i)] = "v_cache_" + std::to_string(i) + "_out";
        }
    }
};

const DecoderNames& decoderNames() {
    static const DecoderNames names;
    return names;
}

// Keys and values alternate after the five fixed inputs: layer 2's value cache is 5 + 2 * 2 + 1 =
// 10, and the last of the eight layers ends at slot 20.
constexpr std::size_t cacheSlot(int layer, bool value) { return 5 + static_cast<std::size_t>(layer) * 2 + (value ? 1 : 0); }

// The decoder's inputs in fixed slots, so a step replaces arrays by reference and builds no
// dictionary.
class DecoderInputs : public MLFeatureProvider {
public:
    // Starts as null arrays, so each slot has to be filled before the first prediction.
    std::vector<MLMultiArray> slots = std::vector<MLMultiArray>(decoderNames().inputs.size());

    std::vector<std::string> featureNames() const override { return decoderNames().inputs; }
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
        const auto& names = decoderNames().inputs;
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) return MLFeatureValue(slots[k]);
        return std::nullopt;
    }
};

// An absent output and an output that is not an array both come back as a null array, which lets
// the caller throw an error that names what was missing.
MLMultiArray requiredArray(const MLFeatureProvider& result, const std::string& name) {
    const auto value = result.featureValue(name);
    return value ? value->multiArrayValue().value_or(MLMultiArray()) : MLMultiArray();
}

// Writes `value` into elements [from, to) of a flat array of the type.
void fillRange(MLMultiArray& array, std::int64_t from, std::int64_t to, float value) {
    if (from >= to) return;
    // The two float cases write straight through the data pointer and ignore strides, so they need
    // a contiguous array. Other types go through the element setter.
    switch (array.dataType()) {
    case MLMultiArrayDataType::float16: {
        const std::uint16_t half = tolvek::ml::floatToHalf(value);
        std::fill(static_cast<std::uint16_t*>(array.dataPointer()) + from, static_cast<std::uint16_t*>(array.dataPointer()) + to,
                  half);
        break;
    }
    case MLMultiArrayDataType::float32:
        std::fill(static_cast<float*>(array.dataPointer()) + from, static_cast<float*>(array.dataPointer()) + to, value);
        break;
    default:
        for (std::int64_t k = from; k < to; ++k) array.set(k, value);
    }
}

// The number of values the model promises for an output, or 0 when it promises nothing usable. A
// shape of [1, 16384] gives 16384; one open dimension makes the whole result 0, and a minimum of 0
// switches off the caller's size check.
std::int64_t declaredCount(const MLModel& model, const std::string& output) {
    const auto& outputs = model.modelDescription().outputDescriptionsByName;
    const auto found = outputs.find(output);
    if (found == outputs.end() || !found->second.multiArrayConstraint) return 0;
    std::int64_t count = 1;
    for (const std::int64_t d : found->second.multiArrayConstraint->shape) {
        if (d <= 0) return 0;
        count *= d;
    }
    return count;
}

} // namespace

// The first key cache's type stands for all caches and for both masks. A decoder that does not
// describe this input gets float16.
MLMultiArrayDataType CoherePipeline::cacheDataType(const MLModel& decoder) {
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("k_cache_0");
    if (found == inputs.end() || found->second.type != tolvek::ml::MLFeatureType::multiArray || !found->second.multiArrayConstraint)
        return MLMultiArrayDataType::float16;
    return found->second.multiArrayConstraint->dataType;
}

void CoherePipeline::zeroFill(MLMultiArray& array) {
    switch (array.dataType()) {
    case MLMultiArrayDataType::float16:
    case MLMultiArrayDataType::float32:
    case MLMultiArrayDataType::int32:
        // Clearing bytes is valid because zero is all zero bits in these three types. A strided
        // array takes the element loop instead, since its elements need not fill one unbroken
        // block.
        if (array.isContiguous()) {
            std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * tolvek::ml::elementSize(array.dataType()));
            return;
        }
        [[fallthrough]];
    default:
        for (std::int64_t k = 0; k < array.count(); ++k) array.set(k, 0.0);
    }
}

MLMultiArray CoherePipeline::buildCrossAttentionMask(int encoderSeqLen, int encoderValid, MLMultiArrayDataType dtype) {
    MLMultiArray mask({1, 1, 1, encoderSeqLen}, dtype);
    // With 438 positions of which 300 are valid, elements 300 to 437 are closed. A negative count
    // is raised to 0 so the fill cannot start before the buffer, and a count at or above the
    // length closes nothing.
    if (encoderValid < encoderSeqLen) fillRange(mask, std::max(encoderValid, 0), encoderSeqLen, maskedValue);
    return mask;
}

MLMultiArray CoherePipeline::buildSelfAttentionMask(int step, bool useStatic, MLMultiArrayDataType dtype) {
    // The growing form is exactly as wide as the positions filled so far and needs no closed
    // elements. At step 2 it has width 3, where the static form has width 108 with elements 3 to
    // 107 closed.
    if (!useStatic) return MLMultiArray({1, 1, 1, step + 1}, dtype);
    constexpr int width = CohereAsrConfig::maxSeqLen;
    MLMultiArray mask({1, 1, 1, width}, dtype);
    fillRange(mask, step + 1, width, maskedValue);
    return mask;
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16) {
        tolvek::ml::halvesToFloats(static_cast<const std::uint16_t*>(array.dataPointer()), values.data(), values.size());
    } else if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else {
        // Other layouts and types are read one by one, with storageOffset turning the flat index
        // into a place in the strided buffer.
        const FloatReader read(array);
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = read(array.storageOffset(static_cast<std::int64_t>(k)));
    }
    return values;
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    // Sorting a copy removes duplicates, so a token is penalised once however often it occurred,
    // and the caller's history keeps its order for the n-gram check.
    std::vector<int> ids = history;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const int id : ids) {
        if (id < 0 || static_cast<std::size_t>(id) >= scores.size()) continue;
        float& score = scores[static_cast<std::size_t>(id)];
        // The sign decides the operation so that a penalty above 1 always lowers the score: with
        // 2, a score of 4 becomes 2 and -4 becomes -8. Dividing the negative score would have
        // raised it.
        score = score >= 0 ? score / penalty : score * penalty;
    }
}

void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n) {
    const auto count = static_cast<std::int64_t>(history.size());
    // An n below 1 turns the rule off. A history shorter than n - 1 has no full prefix to compare,
    // and prefixStart would be negative.
    if (n < 1 || count < n - 1) return;
    const auto ban = [&](int id) {
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) scores[static_cast<std::size_t>(id)] = bannedScore;
    };
    if (n == 1) {
        for (const int id : history) ban(id);
        return;
    }
    // The last n - 1 tokens are the prefix, and whatever followed an earlier occurrence is banned.
    // With n = 3 and history 5, 7, 9, 5, 7 the prefix 5, 7 matches at i = 0, so 9 is banned.
    const std::int64_t prefixStart = count - (n - 1);
    for (std::int64_t i = 0; i + n <= count; ++i) {
        if (std::equal(history.begin() + i, history.begin() + i + n - 1, history.begin() + prefixStart))
            ban(history[static_cast<std::size_t>(i + n - 1)]);
    }
}

std::vector<int> CoherePipeline::decodeCacheExternal(const MLMultiArray& encoderHidden, int encoderValidFrames,
                                                     CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                                     int noRepeatNgram, const MLModel& decoder, bool useStaticSelfMask) {
    const MLMultiArrayDataType cacheType = cacheDataType(decoder);
    const std::vector<int> prompt = language.promptSequence();
    const int budget = static_cast<int>(prompt.size()) + maxNewTokens;
    // The prompt shares the decoder's 108 positions with the output, so a larger request is cut to
    // what the caches can hold.
    const int maxSteps = std::min(budget, CohereAsrConfig::maxSeqLen);
    std::vector<int> generated;
    if (maxSteps <= 0) return generated;

    DecoderInputs inputs;
    for (int i = 0; i < layers; ++i) {
        for (const bool value : {false, true}) {
            MLMultiArray cache(cacheShape, cacheType);
            zeroFill(cache);
            inputs.slots[cacheSlot(i, value)] = cache;
        }
    }
    if (encoderHidden.shape().size() < 2)
        throw CohereAsrError::decodingFailed("Encoder output " + outputShapeText("hidden_states", encoderHidden));
    // Dimension 1 counts encoder positions and sets the cross mask's width. The encoder output and
    // this mask stay the same for all steps.
    const int encoderSeqLen = static_cast<int>(encoderHidden.shape()[1]);
    inputs.slots[2] = encoderHidden;
    inputs.slots[3] = buildCrossAttentionMask(encoderSeqLen, encoderValidFrames, cacheType);
    // The step's token and position, updated in place between predictions.
    MLMultiArray inputId({1, 1}, MLMultiArrayDataType::int32), positionId({1, 1}, MLMultiArrayDataType::int32);
    inputs.slots[0] = inputId;
    inputs.slots[1] = positionId;
    auto* token = static_cast<std::int32_t*>(inputId.dataPointer());
    auto* position = static_cast<std::int32_t*>(positionId.dataPointer());
    // The static self mask loses one masked position per step; the growing one is a view of
    // the first step + 1 zeros of one buffer.
    MLMultiArray selfMask = useStaticSelfMask ? buildSelfAttentionMask(0, true, cacheType)
                                              : MLMultiArray({1, 1, 1, CohereAsrConfig::maxSeqLen}, cacheType);

    const DecoderNames& names = decoderNames();
    const std::int64_t logitsMinimum = declaredCount(decoder, "logits");
    const int promptLength = static_cast<int>(prompt.size());
    std::vector<int> history;
    history.reserve(static_cast<std::size_t>(maxSteps));
    generated.reserve(static_cast<std::size_t>(maxSteps));
    *token = prompt[0];
    // The loop leaves at the end token or at the step limit. Each pass feeds one token at one
    // position, so the prompt also goes through singly to fill the caches.
    for (int step = 0;; ++step) {
        *position = step;
        if (useStaticSelfMask) {
            // Position 0 was opened when the mask was built, and earlier steps opened the rest, so
            // only the current element changes.
            if (step > 0) fillRange(selfMask, step, step + 1, 0.0f);
            inputs.slots[4] = selfMask;
        } else {
            inputs.slots[4] = MLMultiArray::view(selfMask, selfMask.dataPointer(), {1, 1, 1, step + 1},
                                                 tolvek::ml::contiguousStrides({1, 1, 1, step + 1}));
        }
        const auto result = decoder.prediction(inputs);

        const MLMultiArray logits = requiredArray(*result, "logits");
        if (logits.isNull()) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        // Too few values would let the argmax choose from part of the vocabulary without notice.
        // Extra values are accepted.
        if (logits.count() < logitsMinimum)
            throw CohereAsrError::decodingFailed("Decoder output " + outputShapeText("logits", logits) + "; expected " +
                                                 std::to_string(logitsMinimum) + " values");
        std::vector<float> scores = copyLogitsFloat32(logits);
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        applyNoRepeatNgram(scores, history, noRepeatNgram);
        const int best = LogitsArgmax::argmax(scores.data(), static_cast<std::int64_t>(scores.size()));
        history.push_back(*token);
        // Predictions made while prompt tokens remain are dropped. With ten prompt tokens, step 9
        // feeds the last one and gives the first output token; the end token itself is not
        // returned.
        if (step >= promptLength - 1) {
            if (best == CohereAsrConfig::SpecialTokens::eosToken) return generated;
            generated.push_back(best);
        }

        for (int i = 0; i < layers; ++i) {
            const MLMultiArray k = requiredArray(*result, names.kOut[static_cast<std::size_t>(i)]);
            const MLMultiArray v = requiredArray(*result, names.vOut[static_cast<std::size_t>(i)]);
            // Both arrays are checked before this layer's slots are replaced, since a missing or
            // misshapen cache would otherwise only show at the next prediction.
            if (k.isNull() || v.isNull()) throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i));
            for (const auto* cache : {&k, &v}) {
                if (cache->shape() != cacheShape)
                    throw CohereAsrError::decodingFailed("Decoder output " +
                                                         outputShapeText(cache == &k ? names.kOut[static_cast<std::size_t>(i)]
                                                                                     : names.vOut[static_cast<std::size_t>(i)],
                                                                         *cache) +
                                                         "; expected " + tolvek::ml::shapeText(cacheShape));
            }
            // The next step reads the very arrays the model returned.
            inputs.slots[cacheSlot(i, false)] = k;
            inputs.slots[cacheSlot(i, true)] = v;
        }
        *token = step < promptLength - 1 ? prompt[static_cast<std::size_t>(step + 1)] : best;
        // Tested after the token is stored, so the last step's output is kept. With 108 steps the
        // final position is 107, the last one the caches have room for.
        if (step + 1 == maxSteps) return generated;
    }
}

} // namespace kelvane
