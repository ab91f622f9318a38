/*
 * Draws the random start of one audio frame and turns it, with the flow LM's hidden vector, into a
 * latent. flowDecode takes noise from drawFlowNoise, copies both vectors into new input arrays,
 * runs the model once and reads the result back as floats. The generator is the only state carried
 * from frame to frame, so the order and number of draws decide whether a seed repeats its output.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsFlowSampling.h"

#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsOutputReads.h"

#include <bit>
#include <cmath>

namespace kelvane::PocketTtsSynthesizer {

using namespace tolvek::ml;

namespace {

constexpr std::uint32_t kUnitSteps = (1u << 24) + 1; // 2^24 + 1 values: 0 ... 1 inclusive
constexpr float kUnitScale = 0x1p-24f;
const float kSmallestPositive = std::bit_cast<float>(0x00000001u); // 2^-149
const float kTwoPi = std::bit_cast<float>(0x40C90FDAu);            // 6.283185, one ulp below the float nearest 2π

// Only a pointer is handed over, so `values` must hold at least as many floats as the shape
// multiplies out to.
MLMultiArray floatArray(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    MLMultiArray array(shape, MLMultiArrayDataType::float32);
    array.assignFloats(values.data());
    return array;
}

} // namespace

// The temperature must not be negative, or the square root makes every value NaN. At 0 all values
// are zero, yet the generator still advances as usual.
std::vector<float> drawFlowNoise(SeededRNG& rng, float temperature) {
    const float scale = std::sqrt(temperature);
    std::vector<float> noise(static_cast<std::size_t>(PocketTtsConstants::latentDim));
    for (float& value : noise) {
        // The tiny addend keeps the logarithm finite: a draw of 0 gives u1 = 2^-149 and a radius
        // of about 14.4, while larger draws are unchanged by rounding. u1 must be drawn before u2
        // to keep seeded results.
        const float u1 = static_cast<float>(rng.next(kUnitSteps)) * kUnitScale + kSmallestPositive;
        const float u2 = static_cast<float>(rng.next(kUnitSteps)) * kUnitScale;
        const float radius = std::sqrt(-2.0f * std::log(u1));
        const float z = radius * std::cos(kTwoPi * u2);
        value = scale * z;
    }
    return noise;
}

std::vector<float> flowDecode(const MLMultiArray& transformerOut, float temperature, const MLModel& model, SeededRNG& rng) {
    const std::vector<float> noise = drawFlowNoise(rng, temperature);
    const std::vector<float> hidden = readOutputFloats(transformerOut, PocketTtsConstants::transformerDim, "flowlm_step transformer");
    std::map<std::string, MLFeatureValue> inputs;
    inputs["transformer_out"] = MLFeatureValue(floatArray({1, PocketTtsConstants::transformerDim}, hidden));
    inputs["latent_init"] = MLFeatureValue(floatArray({1, PocketTtsConstants::latentDim}, noise));
    const auto result = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    std::string name = "latent_final";
    std::optional<MLFeatureValue> value = result->featureValue(name);
    // If the expected name is absent, the model's first listed output is used, and its name goes
    // into later error text.
    if (!value) {
        const auto names = result->featureNames();
        if (!names.empty()) {
            name = names.front();
            value = result->featureValue(name);
        }
    }
    const std::optional<MLMultiArray> latent = value ? value->multiArrayValue() : std::nullopt;
    if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    return readOutputFloats(*latent, PocketTtsConstants::latentDim, "flow decoder " + name);
}

} // namespace kelvane::PocketTtsSynthesizer
