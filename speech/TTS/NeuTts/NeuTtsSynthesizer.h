#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/TTS/NeuTts/NeuTtsModels.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {

// Errors of one synthesis; what() is the case's message.
class SynthesisError : public std::runtime_error {
public:
    enum class Kind { missingOutput, noSpeechGenerated, invalidArgument };

    // An output that is absent, of an element type that is not a float, or too small.
    static SynthesisError missingOutput(const std::string& text) {
        return {Kind::missingOutput, "Model output '" + text + "' missing or has unexpected type"};
    }
    static SynthesisError noSpeechGenerated() { return {Kind::noSpeechGenerated, "The language model produced no speech tokens"}; }
    // A sampling setting that cannot be used (topK outside 1...ids, a temperature that is not
    // finite); the text names the value.
    static SynthesisError invalidArgument(const std::string& text) { return {Kind::invalidArgument, "Invalid argument: " + text}; }

    Kind kind() const { return kind_; }

private:
    SynthesisError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
};

// The sampling generator: the published SplitMix64 step, seeded with the caller's value.
struct SplitMix64 {
    std::uint64_t state = 0;

    std::uint64_t next() {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

// One text spoken with a speaker preset and an emotion: the prompt through the prefill,
// its key/value caches copied into a fresh decode state, tokens drawn one at a time by
// seeded top-k sampling until the end token (or the end of the context, or the codec's
// limit of 2000 codes), and the speech codes decoded to 24 kHz audio. A value over shared,
// read-only models; every call keeps its own state, generator and buffers.
class NeuTtsSynthesizer {
public:
    struct Result {
        std::vector<float> samples;  // mono, 24000 Hz
        int codeCount = 0;           // codes decoded (at most 2000)
        double prefillSeconds = 0;   // inputs and prefill prediction
        double decodeSeconds = 0;    // after the cache copy to the end of generation
        int generatedTokenCount = 0; // tokens drawn, the end token included
        double codecSeconds = 0;
    };

    // The slots of the sampler, kept between draws so sampling allocates nothing.
    struct SamplerSlots {
        std::vector<std::int64_t> ids;
        std::vector<float> scores;
        std::vector<float> weights;
    };

    explicit NeuTtsSynthesizer(NeuTtsModels models) : models_(std::move(models)) {}

    // Throws PromptError (speaker, emotion, special tokens, prompt length),
    // SynthesisError::invalidArgument before any model runs (topK below 1 or above the
    // tokenizer's ids, a temperature that is not finite), the reader's error for the
    // speaker reference, SynthesisError for outputs and for no speech, or MLModelError.
    Result synthesize(const std::string& text, const std::string& speaker, const std::string& emotion, float temperature, int topK,
                      std::uint64_t seed) const;

    // Temperature top-k sampling: the k highest scores (lower ids first among equal ones,
    // `excluding` left out), softmax at temperature max(T, 0.000001), one generator value per
    // draw. Throws SynthesisError::invalidArgument for k below 1 or above the scores that
    // can be drawn, or a temperature that is not finite.
    static std::int64_t sampleTopK(std::span<const float> logits, int k, float temperature, std::optional<std::int64_t> excluding,
                                   SplitMix64& rng, SamplerSlots& slots);
    static std::int64_t sampleTopK(std::span<const float> logits, int k, float temperature, std::optional<std::int64_t> excluding,
                                   SplitMix64& rng);

    // Copies each layer's block of the prefill caches (float32, read in row-major order
    // through the strides) as float16 over the first 1,048,576 values of the state's
    // "kv_k_<l>" and "kv_v_<l>". Checks everything first: caches that are not float32 with
    // at least 28 x 1,048,576 values, or a buffer that is not float16 with at least
    // 1,048,576, throw SynthesisError::missingOutput naming the array and the counts.
    static void seedState(tolvek::ml::MLState& state, const tolvek::ml::MLMultiArray& kvK, const tolvek::ml::MLMultiArray& kvV);

    // A model output as 32-bit floats, every element in row-major order (through the
    // strides), into `out` (resized, its capacity kept). float16 and float32 only; any other
    // type throws missingOutput("unexpected dataType <code>").
    static void floatBuffer(const tolvek::ml::MLMultiArray& array, std::vector<float>& out);
    static std::vector<float> floatBuffer(const tolvek::ml::MLMultiArray& array);

    // The audio of codes (at most 2000), through the codec.
    std::vector<float> decodeCodes(const std::vector<std::int32_t>& codes) const;

private:
    NeuTtsModels models_;
};

} // namespace kelvane
