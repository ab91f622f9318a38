/*
 * Turns one chunk of text into audio by running four models in a fixed order, each stage feeding
 * the next. The text ids and mask go to the duration predictor, whose seconds size the noisy
 * latent. The text encoder's embedding and the style then steer the repeated estimator runs that
 * refine this latent, and the vocoder turns the result into samples. The file-local helpers wrap
 * model calls and tensor building, so that a failure there surfaces as a Supertonic3Error. Working
 * tensors live in locals of infer; the models and the configuration come from the store.
 */
#include "speech/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.h"

#include "speech/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.h"
#include "speech/TTS/Supertonic3/Supertonic3Constants.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvane {

namespace {

using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using Inputs = std::map<std::string, MLMultiArray>;

// Runs one model on its named inputs. A std::exception thrown by the call comes back as
// inferenceFailed carrying the stage, so the message tells which of the models failed.
std::shared_ptr<tolvek::ml::MLFeatureProvider> supertonicPrediction(const std::string& stage, const MLModel& model,
                                                                    const Inputs& inputs) {
    std::map<std::string, MLFeatureValue> features;
    for (const auto& [name, array] : inputs) features.emplace(name, MLFeatureValue(array));
    try {
        return model.prediction(tolvek::ml::MLDictionaryFeatureProvider(std::move(features)));
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, error.what());
    }
}

// Fetches one named output. A feature that is absent, holds no multi-array or holds a null one
// ends in the same "missing" error, so callers use the returned array without a check of their
// own.
MLMultiArray output(const tolvek::ml::MLFeatureProvider& outputs, const std::string& stage, const std::string& name) {
    const auto value = outputs.featureValue(name);
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array || array->isNull()) throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    return *array;
}

// An input tensor, with a wrong value count reported against the shape it was meant for.
template <typename T, typename Make>
MLMultiArray tensor(const std::vector<T>& values, const std::vector<std::int64_t>& shape, Make make) {
    // The builder's own message is kept in brackets behind the shape and the count: 127 ids meant
    // for {1, 128} are reported as expected [1, 128], got len=127.
    try {
        return make(values, shape);
    } catch (const std::exception& error) {
        throw Supertonic3Error::invalidTensorShape("tensor", tolvek::ml::shapeText(shape),
                                                   "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
    }
}

MLMultiArray floats(const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
    return tensor(values, shape, Supertonic3MultiArray::makeFloat32);
}

// 1 followed by the style's dims from the second on.
std::vector<std::int64_t> styleShape(const std::vector<std::int64_t>& dims) {
    // The leading dim is forced to 1 because infer renders a single text. {1, 50, 256} comes out
    // unchanged, while {50} and an empty list both give {1}; the value count must then match the
    // new product, or floats throws.
    std::vector<std::int64_t> shape{1};
    if (dims.size() > 1) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

// Gives back a contiguous float32 array of exactly this shape. One that already qualifies is
// returned as it is; otherwise the values are read in row-major order and rebuilt, which needs an
// equal element count.
MLMultiArray reshape(const MLMultiArray& array, const std::vector<std::int64_t>& shape) {
    if (array.shape() == shape && array.dataType() == tolvek::ml::MLMultiArrayDataType::float32 && array.isContiguous()) return array;
    return floats(Supertonic3MultiArray::extractFloats(array), shape);
}

} // namespace

// The order of the steps matters: speed and durations are checked before the text encoder and the
// sampler run, so a chunk refused there costs one model call at most. A failure at a later step
// also leaves by exception, with no partial result.
Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                             const Supertonic3VoiceStyle& style, std::int64_t totalSteps, float speed,
                                                             const Supertonic3LatentSampler::RandomSource& rng) const {
    constexpr std::int64_t width = Supertonic3Constants::textTFixed;

    // 1. Text. The rows keep -1 for code points without an id; the models get the padding
    // id instead, which the text mask still covers, rather than whatever row -1 would reach.
    const auto encoded = processor_.encode({text}, {language});
    std::vector<std::int32_t> ids;
    ids.reserve(static_cast<std::size_t>(width));
    std::int64_t unmapped = 0;
    for (const std::int64_t id : encoded.ids.front()) {
        if (id == -1) {
            ++unmapped;
            ids.push_back(0);
            continue;
        }
        // Ids are 64-bit but the model input is int32, so an id out of range is held at the limit
        // instead of wrapping in the cast: 5000000000 becomes 2147483647.
        ids.push_back(static_cast<std::int32_t>(
            std::clamp<std::int64_t>(id, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
    }
    if (unmapped > 0) logger_.warning(std::to_string(unmapped) + " code points have no id in the unicode indexer; fed as padding");

    // 2. Input tensors.
    const MLMultiArray textIds = tensor(ids, {1, width}, Supertonic3MultiArray::makeInt32);
    // One text was encoded, so the first row of the first mask is the one that belongs to textIds.
    // It must hold exactly 128 values, or floats throws.
    const MLMultiArray textMask = floats(encoded.mask.front().front(), {1, 1, width});
    const MLMultiArray styleTtl = floats(style.ttlValues, styleShape(style.ttlDims));
    const MLMultiArray styleDp = floats(style.dpValues, styleShape(style.dpDims));

    // 3. Durations, checked before anything is sized from them.
    if (!std::isfinite(speed)) throw Supertonic3Error::inferenceFailed("duration_predictor", "speed is not finite");
    const auto predictor = store_->durationPredictor();
    const auto predicted = supertonicPrediction("duration_predictor", *predictor,
                                                {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    std::vector<float> durations = Supertonic3MultiArray::extractFloats(output(*predicted, "duration_predictor", "duration"));
    const Supertonic3Config config = store_->config();
    // The floor keeps a zero or negative speed from reaching the division. A predicted 2.1 s
    // becomes 2.0 s at speed 1.05; at speed 0 it is divided by 0.05 and becomes 42 s, which the
    // length check below then judges.
    const float divisor = std::max(speed, 0.05f);
    for (float& duration : durations) {
        // This test has to come before std::max, which would return a NaN first argument
        // unchanged.
        if (!std::isfinite(duration))
            throw Supertonic3Error::inferenceFailed("duration_predictor", "predicted duration is not finite");
        // Written back in place, so the sampler in step 5 and the cut in step 10 work from the
        // same speed-adjusted value, at least 0.05 s.
        duration = std::max(duration / divisor, 0.05f);
        if (Supertonic3LatentSampler::waveLength(duration, config.ae.sampleRate) < 0)
            throw Supertonic3Error::inferenceFailed("duration_predictor",
                                                    "predicted duration " + std::to_string(duration) + " s exceeds the limit of " +
                                                        std::to_string(static_cast<int>(Supertonic3LatentSampler::maxChunkSeconds)) +
                                                        " s per chunk");
    }

    // 4. Text embedding.
    const auto encoder = store_->textEncoder();
    const auto encodedText =
        supertonicPrediction("text_encoder", *encoder, {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    // Computed once and fed to each denoising step, since text and style stay the same throughout.
    const MLMultiArray textEmb = output(*encodedText, "text_encoder", "text_emb");

    // 5. Starting latent.
    auto latent = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                              config.ttl.chunkCompressFactor, config.ttl.latentDim, rng);
    const std::int64_t bsz = latent.dims.bsz, channels = latent.dims.channels, length = latent.dims.length;

    // 6. Padding up to the vector estimator's length.
    const auto estimator = store_->vectorEstimator(length);
    const std::int64_t padded = estimator.paddedLength;
    // A longer estimator is fine and is met by padding; a shorter one is refused because its rows
    // could not hold the latent.
    if (padded < length)
        throw Supertonic3Error::invalidTensorShape("vector_estimator", "padded length >= " + std::to_string(length),
                                                   std::to_string(padded));
    if (padded > length) {
        // The buffers are row-major, so a longer last axis moves the start of each row. With
        // length 3 and padded 5, row 1 is copied from offset 3 to offset 5, and the last two
        // places of each row stay 0.
        const auto rows = static_cast<std::size_t>(bsz * channels);
        std::vector<float> noise(rows * static_cast<std::size_t>(padded), 0.0f);
        // One row per batch entry, not per channel; its zero tail sets the padded steps apart from
        // the real ones.
        std::vector<float> mask(static_cast<std::size_t>(bsz * padded), 0.0f);
        for (std::size_t r = 0; r < rows; ++r)
            std::copy_n(latent.noisyLatent.begin() + static_cast<std::ptrdiff_t>(r * static_cast<std::size_t>(length)), length,
                        noise.begin() + static_cast<std::ptrdiff_t>(r * static_cast<std::size_t>(padded)));
        for (std::size_t b = 0; b < static_cast<std::size_t>(bsz); ++b)
            std::copy_n(latent.latentMask.begin() + static_cast<std::ptrdiff_t>(b * static_cast<std::size_t>(length)), length,
                        mask.begin() + static_cast<std::ptrdiff_t>(b * static_cast<std::size_t>(padded)));
        latent.noisyLatent = std::move(noise);
        latent.latentMask = std::move(mask);
    }
    const std::vector<std::int64_t> latentShape{bsz, channels, padded};
    MLMultiArray noisy = floats(latent.noisyLatent, latentShape);
    const MLMultiArray latentMask = floats(latent.latentMask, {bsz, 1, padded});
    latent.noisyLatent.clear();

    // 7. Denoising: the schedule lives in the model, told its place by the two step inputs.
    const MLMultiArray totalStep = floats({static_cast<float>(totalSteps)}, {1});
    // With totalSteps 8 the model sees current_step 0 to 7 against total_step 8. A totalSteps of 0
    // or less runs no pass and leaves the starting latent as it is.
    for (std::int64_t step = 0; step < totalSteps; ++step) {
        const auto denoised = supertonicPrediction("vector_estimator", *estimator.model,
                                                   {{"noisy_latent", noisy},
                                                    {"text_emb", textEmb},
                                                    {"style_ttl", styleTtl},
                                                    {"latent_mask", latentMask},
                                                    {"text_mask", textMask},
                                                    {"current_step", floats({static_cast<float>(step)}, {1})},
                                                    {"total_step", totalStep}});
        const MLMultiArray next = output(*denoised, "vector_estimator", "denoised_latent");
        // The element count is compared, not the shape: an output with the right number of values
        // in another layout passes and is rebuilt by reshape, so the next step gets the same input
        // form as this one.
        if (next.count() != bsz * channels * padded)
            throw Supertonic3Error::invalidTensorShape("vector_estimator", tolvek::ml::shapeText(latentShape),
                                                       "count=" + std::to_string(next.count()));
        noisy = reshape(next, latentShape);
    }

    // 8. Cropping back to the latent's own length.
    if (padded != length) {
        // The reverse of the padding copy: row r is read from r * padded and written at r *
        // length, so the padded tail does not reach the vocoder.
        const std::vector<float> values = Supertonic3MultiArray::extractFloats(noisy);
        const auto rows = static_cast<std::size_t>(bsz * channels);
        std::vector<float> cropped(rows * static_cast<std::size_t>(length));
        for (std::size_t r = 0; r < rows; ++r)
            std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(r * static_cast<std::size_t>(padded)), length,
                        cropped.begin() + static_cast<std::ptrdiff_t>(r * static_cast<std::size_t>(length)));
        noisy = floats(cropped, {bsz, channels, length});
    }

    // 9. Waveform.
    const auto vocoder = store_->vocoder();
    const auto waveform = supertonicPrediction("vocoder", *vocoder, {{"latent", noisy}});
    std::vector<float> wav = Supertonic3MultiArray::extractFloats(output(*waveform, "vocoder", "wav"));

    // 10. Length: the wave cut to the predicted duration (whole when shorter).
    Result result;
    result.duration = durations.empty() ? 0.0f : durations.front();
    const std::int64_t n = Supertonic3LatentSampler::waveLength(result.duration, config.ae.sampleRate);
    // A length below 1, or one not shorter than the wave, leaves the wave whole. Testing n >= 1
    // first keeps a negative n from turning into a huge unsigned number. With n = 88200, a wave of
    // 90000 samples loses its last 1800.
    if (n >= 1 && static_cast<std::uint64_t>(n) < wav.size()) wav.resize(static_cast<std::size_t>(n));
    result.samples = std::move(wav);
    return result;
}

} // namespace kelvane
