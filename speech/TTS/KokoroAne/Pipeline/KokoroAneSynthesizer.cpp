/*
 * Turns token ids and two style vectors into audio samples by running seven models in a fixed
 * order, each fed from the caller's input or earlier outputs. Between stages, float arrays are
 * copied into fresh ones of the width the next model is given: half precision for most, single for
 * the noise stage's inputs and for the tail. Predicted durations become whole frame counts and
 * their total is capped before alignment runs. Cancellation is checked between stages, and no
 * state is kept from one call to the next.
 */
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.h"

#include "platform/ml/Float16.h"
#include "speech/Shared/CancellablePrediction.h"
#include "speech/Shared/TaskCancellation.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"
#include "speech/TTS/Shared/KokoroAneError.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <string>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

// Returns a reference so that predict can write the elapsed milliseconds straight into the slot of
// the stage being run.
double& KokoroAneStageTimings::forStage(KokoroAneStage stage) { return stageMember(*this, stage); }

namespace KokoroAneArrays {

namespace {

// These views reinterpret the storage without looking at dataType(), so the element type must be
// settled before they are used; half floats are handled as raw 16-bit patterns.
std::uint16_t* halves(const MLMultiArray& array) { return static_cast<std::uint16_t*>(array.dataPointer()); }
float* floats(const MLMultiArray& array) { return static_cast<float*>(array.dataPointer()); }

// Every element of `source`, in row-major order, through its numeric value as a float.
void copyElementwise(const MLMultiArray& source, const MLMultiArray& target) {
    const std::int64_t count = source.count();
    const bool toHalf = target.dataType() == MLMultiArrayDataType::float16;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto value = static_cast<float>(source[i]);
        // Any target that is not float16 is written as four-byte floats, so only the two float
        // types may be passed in. Writes go to consecutive slots, which relies on a packed target.
        if (toHalf) {
            halves(target)[i] = tolvek::ml::floatToHalf(value);
        } else {
            floats(target)[i] = value;
        }
    }
}

// The number of elements copied comes from the source, so the given shape must hold the same
// count; the dimensions themselves may differ.
MLMultiArray convertedArray(const Shape& shape, const MLMultiArray& source, MLMultiArrayDataType type) {
    MLMultiArray target(shape, type);
    const std::int64_t count = source.count();
    if (count == 0) return target;
    const auto n = static_cast<std::size_t>(count);
    // The bulk copies walk memory linearly and are valid only when rows have no gaps. A padded
    // source, or one of another type such as int32, falls through to the element-by-element copy.
    if (isContiguous(source)) {
        if (source.dataType() == type) {
            std::memcpy(target.dataPointer(), source.dataPointer(), n * tolvek::ml::elementSize(type));
            return target;
        }
        if (source.dataType() == MLMultiArrayDataType::float32 && type == MLMultiArrayDataType::float16) {
            tolvek::ml::floatsToHalves(floats(source), halves(target), n);
            return target;
        }
        if (source.dataType() == MLMultiArrayDataType::float16 && type == MLMultiArrayDataType::float32) {
            tolvek::ml::halvesToFloats(halves(source), floats(target), n);
            return target;
        }
    }
    copyElementwise(source, target);
    return target;
}

} // namespace

// Compares strides with those of a packed row-major layout, from the last dimension to the first.
// For shape {2, 3}, strides {3, 1} pass, while {4, 1} fail because the outer stride should be 3.
bool isContiguous(const MLMultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    if (strides.size() != shape.size()) return false;
    std::int64_t expected = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        // A dimension of size 1 is never stepped along, so its stride may hold any value. The
        // floor of 1 in the next step keeps a zero-sized dimension from turning the expected
        // stride into 0.
        if (shape[i] > 1 && strides[i] != expected) return false;
        expected *= std::max<std::int64_t>(shape[i], 1);
    }
    return true;
}

// The vector's length must equal the product of the shape, since the copy is sized by the vector
// alone. An empty vector skips it, as its data pointer may be null.
MLMultiArray int32Array(const Shape& shape, const std::vector<std::int32_t>& values) {
    MLMultiArray array(shape, MLMultiArrayDataType::int32);
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(std::int32_t));
    return array;
}

MLMultiArray float16Array(const Shape& shape, const std::vector<float>& values) {
    MLMultiArray array(shape, MLMultiArrayDataType::float16);
    if (!values.empty()) tolvek::ml::floatsToHalves(values.data(), halves(array), values.size());
    return array;
}

MLMultiArray float16Array(const Shape& shape, const MLMultiArray& source) {
    return convertedArray(shape, source, MLMultiArrayDataType::float16);
}

MLMultiArray float32Array(const Shape& shape, const std::vector<float>& values) {
    MLMultiArray array(shape, MLMultiArrayDataType::float32);
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(float));
    return array;
}

MLMultiArray float32Array(const Shape& shape, const MLMultiArray& source) {
    return convertedArray(shape, source, MLMultiArrayDataType::float32);
}

// The result owns its values and comes out packed in row-major order whatever the source layout; a
// count of zero or less gives an empty vector.
std::vector<float> readFloats(const MLMultiArray& array) {
    const std::int64_t count = array.count();
    std::vector<float> values(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    if (values.empty()) return values;
    if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float16) {
        tolvek::ml::halvesToFloats(halves(array), values.data(), values.size());
    } else {
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array[i]);
    }
    return values;
}

} // namespace KokoroAneArrays

namespace KokoroAneSynthesizer {

namespace {

using Inputs = std::map<std::string, MLMultiArray>;
using Output = std::shared_ptr<MLFeatureProvider>;

Output predict(KokoroAneStage stage, const tolvek::ml::MLModel& model, const Inputs& inputs, double& timing) {
    const auto provider = MLDictionaryFeatureProvider::of(inputs);
    // The clock starts after the inputs are wrapped, so the timing covers the prediction alone. It
    // is stored only on success; a stage that throws leaves its slot untouched.
    const auto start = std::chrono::steady_clock::now();
    try {
        Output output = cancellablePrediction(model, provider);
        timing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return output;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw KokoroAneError::predictionFailed(stage.rawValue(), error);
    }
}

// A feature that is absent and one that holds something other than an array end in the same error,
// which names the stage and the key.
MLMultiArray outputArray(const MLFeatureProvider& output, const std::string& key, KokoroAneStage stage) {
    if (const auto value = output.featureValue(key)) {
        if (auto array = value->multiArrayValue()) return *array;
    }
    throw KokoroAneError::unexpectedOutputShape(stage.rawValue(), "MLMultiArray for '" + key + "'", "nil");
}

MLMultiArray rebuild16(const MLFeatureProvider& output, const std::string& key, KokoroAneStage stage) {
    const MLMultiArray array = outputArray(output, key, stage);
    return KokoroAneArrays::float16Array(array.shape(), array);
}

MLMultiArray rebuild32(const MLFeatureProvider& output, const std::string& key, KokoroAneStage stage) {
    const MLMultiArray array = outputArray(output, key, stage);
    return KokoroAneArrays::float32Array(array.shape(), array);
}

// The style arrays are built with the fixed shape {1, 128} and filled by vector length, so a wrong
// length has to be rejected before any array is made.
void checkStyle(const std::vector<float>& style, const char* name) {
    if (style.size() != static_cast<std::size_t>(KokoroAneConstants::styleDim))
        throw KokoroAneError::invalidVoicePack(std::string(name) + " must be length 128, got " + std::to_string(style.size()));
}

} // namespace

std::vector<std::int32_t> predictedDurations(const std::vector<float>& values) {
    // NaN passes through std::clamp unchanged and converting it to an integer is undefined, so
    // non-finite values are refused before the conversion below.
    for (const float value : values) {
        if (!std::isfinite(value)) throw KokoroAneError::nonFiniteModelOutput("postAlbert", "duration");
    }
    // Bounded while still floating point: converting a huge prediction to an integer first
    // would be undefined. For every value both orders give the same frame count.
    constexpr double lowest = 1.0;
    constexpr double highest = KokoroAneConstants::maxAcousticFrames;
    std::vector<std::int32_t> durations;
    durations.reserve(values.size());
    // Every token gets at least one frame, and halves round away from zero: 0.3 becomes 1, 2.4
    // becomes 2 and 2.5 becomes 3.
    for (const float value : values)
        durations.push_back(static_cast<std::int32_t>(std::round(std::clamp(static_cast<double>(value), lowest, highest))));
    return durations;
}

KokoroAneSynthesisResult synthesize(const std::vector<std::int32_t>& inputIds, const std::vector<float>& styleS,
                                    const std::vector<float>& styleTimbre, float speed, const KokoroAneModelStore& store) {
    checkStyle(styleS, "style_s");
    checkStyle(styleTimbre, "style_timbre");
    TaskCancellation::check();

    const auto t = static_cast<std::int64_t>(inputIds.size());
    const MLMultiArray ids = KokoroAneArrays::int32Array({1, t}, inputIds);
    // The sequence is passed at its real length without padding, so every position is marked as
    // present: three ids give a mask of {1, 1, 1}.
    const MLMultiArray mask = KokoroAneArrays::int32Array({1, t}, std::vector<std::int32_t>(inputIds.size(), 1));
    const MLMultiArray style16 = KokoroAneArrays::float16Array({1, 128}, styleS);
    // The timbre is prepared in two widths because the noise stage is given single precision and
    // the vocoder half.
    const MLMultiArray timbre32 = KokoroAneArrays::float32Array({1, 128}, styleTimbre);
    const MLMultiArray timbre16 = KokoroAneArrays::float16Array({1, 128}, styleTimbre);
    const MLMultiArray speed16 = KokoroAneArrays::float16Array({1}, std::vector<float>{speed});

    KokoroAneStageTimings timings;
    const auto run = [&](KokoroAneStage stage, const Inputs& inputs) {
        // The local pointer keeps the model alive during its prediction even if the store is
        // cleaned up meanwhile. Stages are looked up one at a time, so the next lookup would then
        // throw.
        const auto model = store.model(stage);
        return predict(stage, *model, inputs, timings.forStage(stage));
    };

    const auto albert = run(KokoroAneStage::albert, {{"input_ids", ids}, {"attention_mask", mask}});
    const MLMultiArray bertDur = rebuild16(*albert, "bert_dur", KokoroAneStage::albert);
    TaskCancellation::check();

    const auto post =
        run(KokoroAneStage::postAlbert,
            {{"bert_dur", bertDur}, {"input_ids", ids}, {"style_s", style16}, {"speed", speed16}, {"attention_mask", mask}});
    const auto durations = predictedDurations(KokoroAneArrays::readFloats(outputArray(*post, "duration", KokoroAneStage::postAlbert)));
    // Clamping bounds each duration but not their sum. With two tokens, one clamped to the maximum
    // and the other at least 1, the total is already over the cap and throws before alignment. The
    // 64-bit start value keeps the sum from overflowing.
    const std::int64_t frames = std::accumulate(durations.begin(), durations.end(), std::int64_t{0});
    if (frames > KokoroAneConstants::maxAcousticFrames)
        throw KokoroAneError::acousticFramesExceedCap(frames, KokoroAneConstants::maxAcousticFrames);
    const MLMultiArray predDur = KokoroAneArrays::int32Array({1, static_cast<std::int64_t>(durations.size())}, durations);
    const MLMultiArray d = rebuild16(*post, "d", KokoroAneStage::postAlbert);
    const MLMultiArray tEn = rebuild16(*post, "t_en", KokoroAneStage::postAlbert);
    TaskCancellation::check();

    const auto alignment = run(KokoroAneStage::alignment, {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}});
    const MLMultiArray en = rebuild16(*alignment, "en", KokoroAneStage::alignment);
    const MLMultiArray asr = rebuild16(*alignment, "asr", KokoroAneStage::alignment);
    TaskCancellation::check();

    const auto prosody = run(KokoroAneStage::prosody, {{"en", en}, {"style_s", style16}});
    // Kept as the model delivered it, because two stages need it in different widths. Both copies
    // are made from this array, so the single-precision one does not lose digits by passing
    // through half precision.
    const MLMultiArray f0 = outputArray(*prosody, "F0", KokoroAneStage::prosody);
    const MLMultiArray n = outputArray(*prosody, "N", KokoroAneStage::prosody);
    TaskCancellation::check();
    const MLMultiArray f0Curve32 = KokoroAneArrays::float32Array(f0.shape(), f0);

    const auto noise = run(KokoroAneStage::noise, {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}});
    TaskCancellation::check();
    const MLMultiArray f0Curve16 = KokoroAneArrays::float16Array(f0.shape(), f0);
    const MLMultiArray nPred = KokoroAneArrays::float16Array(n.shape(), n);
    const MLMultiArray source0 = rebuild16(*noise, "x_source_0", KokoroAneStage::noise);
    const MLMultiArray source1 = rebuild16(*noise, "x_source_1", KokoroAneStage::noise);

    // Joins results of three earlier stages: the aligned features, the two prosody curves and the
    // two noise sources. This is why those arrays stay in scope until here.
    const auto vocoder = run(KokoroAneStage::vocoder, {{"asr", asr},
                                                       {"F0_curve", f0Curve16},
                                                       {"N_pred", nPred},
                                                       {"x_source_0", source0},
                                                       {"x_source_1", source1},
                                                       {"style_timbre", timbre16}});
    TaskCancellation::check();
    // The tail is given single precision, unlike the half-precision arrays passed into the
    // vocoder.
    const MLMultiArray xPre = rebuild32(*vocoder, "x_pre", KokoroAneStage::vocoder);

    const auto tail = run(KokoroAneStage::tail, {{"x_pre", xPre}});
    KokoroAneSynthesisResult result;
    result.samples = KokoroAneArrays::readFloats(outputArray(*tail, "audio", KokoroAneStage::tail));
    result.sampleRate = KokoroAneConstants::sampleRate;
    result.encoderTokens = t;
    // Equals the sum of the durations returned below, so a caller can map frames back to tokens.
    result.acousticFrames = frames;
    result.inputIds = inputIds;
    result.predictedDurations = durations;
    result.timings = timings;
    return result;
}

} // namespace KokoroAneSynthesizer

} // namespace kelvane
