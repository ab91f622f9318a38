/*
 * Turns one chunk of phoneme ids into audio with two model predictions and plain arithmetic
 * between them. synthesize() drives the path: durations() makes whole frame counts from the
 * encoder's output, their sum picks the bucket, priorLatent() spreads the per-token statistics
 * over its frames, and finishAudio() trims what the second model returns. The total is checked
 * against its limits before a bucket is requested or the latent and its mask are sized. Each
 * priorLatent() call owns its noise generator, so concurrent calls share no random state.
 */
#include "speech/TTS/Inflect/Pipeline/InflectSynthesizer.h"

#include "platform/ml/MLFeatureValue.h"
#include "speech/TTS/Inflect/InflectConstants.h"
#include "speech/TTS/Inflect/InflectError.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

namespace kelvane {

namespace {

using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;

// Standard normal values from a seeded SplitMix64, drawn in Box-Muller pairs in 32-bit
// floats: the cosine branch first, the sine branch kept for the next request.
class PriorNoise {
public:
    // Seed 0 is replaced by the step constant, so those two seeds give the same noise.
    explicit PriorNoise(std::uint64_t seed) : state_(seed == 0 ? golden : seed) {}

    float next() {
        if (spare_) {
            spare_ = false;
            return kept_;
        }
        // The draw order is part of the result: taking u2 first would change every latent made
        // from a given seed.
        const float u1 = uniform();
        const float u2 = uniform();
        // u1 is at least 2^-24, so the logarithm stays finite and the radius is at most about
        // 5.77; u1 = 1 gives radius 0.
        const float radius = std::sqrt(-2.0f * std::log(u1));
        // The single-precision value nearest 6.283185, one step below the float nearest 2π.
        const float angle = u2 * std::bit_cast<float>(0x40C90FDAu);
        kept_ = radius * std::sin(angle);
        spare_ = true;
        return radius * std::cos(angle);
    }

private:
    std::uint64_t draw() {
        // Unsigned addition wraps modulo 2^64, and because the step is odd the state passes
        // through all 2^64 values before it repeats.
        state_ += golden;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // (0, 1] from the top 24 bits of one draw.
    float uniform() { return static_cast<float>((draw() >> 40) + 1) * 0x1.0p-24f; }

    std::uint64_t state_;
    float kept_ = 0.0f;
    bool spare_ = false;
};

std::shared_ptr<MLFeatureProvider> predict(const MLModel& model, const std::map<std::string, MLMultiArray>& inputs) {
    try {
        std::map<std::string, MLFeatureValue> features;
        for (const auto& [name, array] : inputs) features.emplace(name, MLFeatureValue(array));
        return model.prediction(tolvek::ml::MLDictionaryFeatureProvider(std::move(features)));
    } catch (const std::exception& error) {
        // Standard exceptions from building the features or running the model leave as one error
        // kind that keeps their text.
        throw InflectError::predictionFailed(error.what());
    }
}

// The named output as 32-bit floats, whatever its float width; it must hold at least
// `required` values, so nothing past its end is ever read.
std::vector<float> floats(const MLFeatureProvider& outputs, const std::string& name, std::size_t required) {
    const auto value = outputs.featureValue(name);
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array || array->isNull()) throw InflectError::predictionFailed("missing output '" + name + "'");
    const auto type = array->dataType();
    if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float64)
        throw InflectError::predictionFailed("unsupported dtype for '" + name + "'");
    // The sign is tested first, because a negative count cast to unsigned would look huge and pass
    // the size test.
    if (array->count() < 0 || static_cast<std::uint64_t>(array->count()) < required)
        throw InflectError::predictionFailed("output '" + name + "' holds " + std::to_string(array->count()) + " values, " +
                                             std::to_string(required) + " needed");
    return array->toFloats();
}

// The shape must have room for all of `values`: the copy is sized by the vector, not by the array.
MLMultiArray floatArray(const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
    MLMultiArray array(shape, MLMultiArrayDataType::float32);
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(float));
    return array;
}

} // namespace

std::vector<std::int64_t> InflectSynthesizer::durations(const std::vector<float>& logw, std::size_t count, float speed) {
    // 2^63, exactly representable: every value below it converts to a 64-bit integer.
    constexpr float limit = 0x1.0p63f;
    // With speed 2 the rate is 0.5, so a log duration of 1.0 gives 0.5 × 2.718 = 1.359, which
    // rounds up to 2 frames.
    const float rate = 1.0f / speed;
    if (logw.size() < count)
        throw InflectError::predictionFailed("output 'logw' holds " + std::to_string(logw.size()) + " values, " +
                                             std::to_string(count) + " needed");
    std::vector<std::int64_t> frames;
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float scaled = rate * std::exp(logw[i]);
        // This must come before the cast, since converting a float outside the 64-bit range is
        // undefined. A speed of 0 also ends here, as its infinite rate makes the product infinite
        // or NaN.
        if (!std::isfinite(scaled) || scaled >= limit)
            throw InflectError::predictionFailed("duration of token " + std::to_string(i) + " is out of range");
        const float whole = std::ceil(scaled);
        // A negative speed makes the product negative, which counts as 0 frames.
        frames.push_back(whole <= 0.0f ? 0 : static_cast<std::int64_t>(whole));
    }
    return frames;
}

std::vector<float> InflectSynthesizer::priorLatent(const std::vector<std::int64_t>& durations, const std::vector<float>& means,
                                                   const std::vector<float>& logScales, std::int64_t channels, std::int64_t frames,
                                                   float noiseScale, std::uint64_t seed) {
    const auto width = static_cast<std::size_t>(frames);
    const auto depth = static_cast<std::size_t>(channels);
    constexpr auto tokens = static_cast<std::size_t>(InflectConstants::encoderTokens);
    std::vector<float> latent(depth * width, 0.0f);
    PriorNoise noise(seed);
    std::size_t frame = 0;
    for (std::size_t i = 0; i < durations.size() && i < tokens; ++i) {
        // With durations {2, 1} and width 4, frames 0 and 1 read token 0, frame 2 reads token 1
        // and frame 3 stays 0. The bound on `frame` keeps writes inside the latent even when the
        // durations sum to more than the width.
        for (std::int64_t k = 0; k < durations[i] && frame < width; ++k, ++frame) {
            // Noise is consumed frame by frame, channels innermost, so the values of the used
            // frames depend on the seed and not on the bucket's width.
            for (std::size_t c = 0; c < depth; ++c) {
                const float e = noise.next();
                // The statistics have a row stride of 512 tokens, the latent one of `width`
                // frames: channel 2 of token 5 is read at 2 × 512 + 5 = 1029, and for frame 3 of a
                // 100-frame latent it is written at 2 × 100 + 3 = 203.
                const std::size_t source = c * tokens + i;
                latent[c * width + frame] = means[source] + noiseScale * (e * std::exp(logScales[source]));
            }
        }
    }
    return latent;
}

void InflectSynthesizer::finishAudio(std::vector<float>& audio, std::int64_t totalFrames) {
    const std::int64_t keep = totalFrames * InflectConstants::hopLength;
    // Audio shorter than the predicted length is left as it is, not padded.
    if (keep >= 0 && audio.size() > static_cast<std::uint64_t>(keep)) audio.resize(static_cast<std::size_t>(keep));

    const std::size_t n = audio.size();
    const auto fade =
        static_cast<std::size_t>(InflectConstants::edgeFadeMs * static_cast<double>(InflectConstants::sampleRate) / 1000.0);
    // Half the length is the cap, so the two ramps never overlap: 100 samples get two fades of 50.
    const std::size_t length = std::min(n / 2, fade);
    if (n >= 2) {
        for (std::size_t j = 0; j < length; ++j) {
            // The outermost sample at each end gets gain 0, and the ramp stops one step short of
            // 1: for a length of 120 the last gain is 119/120.
            const float gain = static_cast<float>(j) / static_cast<float>(length);
            audio[j] *= gain;
            audio[n - 1 - j] *= gain;
        }
    }
    // A NaN is a model fault: silence rather than a full-scale click.
    for (float& sample : audio) sample = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
}

std::vector<float> InflectSynthesizer::synthesize(const std::vector<std::int32_t>& tokens, float noiseScale, float speed,
                                                  std::uint64_t noiseSeed) const {
    constexpr std::int64_t width = InflectConstants::encoderTokens;
    const std::size_t n = tokens.size();
    // The copy of the ids and the mask fill below rely on this bound, as both write n entries into
    // buffers of `width`.
    if (n < 1 || n > static_cast<std::size_t>(width))
        throw InflectError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1...512)");

    // 1. Encoder inputs: the ids then blanks, and the mask over the ids.
    MLMultiArray ids({1, width}, MLMultiArrayDataType::int32);
    std::memcpy(ids.dataPointer(), tokens.data(), n * sizeof(std::int32_t));
    std::vector<float> maskValues(static_cast<std::size_t>(width), 0.0f);
    std::fill_n(maskValues.begin(), n, 1.0f);
    const MLMultiArray mask = floatArray(maskValues, {1, 1, width});

    // 2. Prior statistics and log durations.
    const auto encoder = store_->encoder();
    const auto encoded = predict(*encoder, {{"tokens", ids}, {"x_mask", mask}});
    const std::int64_t channels = InflectConstants::interChannels(variant_);
    const auto statistics = static_cast<std::size_t>(channels * width);
    // Requiring channels × 512 values covers every index priorLatent() forms; the highest is
    // (channels - 1) × 512 + 511.
    const std::vector<float> means = floats(*encoded, "m_p", statistics);
    const std::vector<float> logScales = floats(*encoded, "logs_p", statistics);
    // Only the first n log durations are needed, since the padded positions get no frames.
    const std::vector<float> logw = floats(*encoded, "logw", n);

    // 3. Durations, checked before anything is sized from them.
    const std::vector<std::int64_t> frames = durations(logw, n, speed);
    // The sum sticks at the 64-bit maximum instead of overflowing, so an absurd total still ends
    // in durationOverflow below.
    std::int64_t total = 0;
    for (const std::int64_t d : frames)
        total = d > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max() : total + d;
    if (total < 1) throw InflectError::inputProcessingFailed("predicted zero total duration");
    if (total > InflectConstants::maxFrames) throw InflectError::durationOverflow(total, InflectConstants::maxFrames);

    // 4. The bucket and its latent.
    const auto bucket = store_->synthesizer(total);
    const std::vector<float> latent = priorLatent(frames, means, logScales, channels, bucket.bucket, noiseScale, noiseSeed);
    std::vector<float> frameMask(static_cast<std::size_t>(bucket.bucket), 0.0f);
    // Filling `total` entries needs a bucket at least that long.
    std::fill_n(frameMask.begin(), total, 1.0f);

    // 5. Audio.
    const auto synthesized = predict(*bucket.model, {{"z_p", floatArray(latent, {1, channels, bucket.bucket})},
                                                     {"y_mask", floatArray(frameMask, {1, 1, bucket.bucket})}});
    // No minimum length is asked for, because finishAudio() copes with short and empty audio.
    std::vector<float> audio = floats(*synthesized, "audio", 0);
    finishAudio(audio, total);
    return audio;
}

} // namespace kelvane
