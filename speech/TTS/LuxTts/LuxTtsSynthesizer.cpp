/*
 * Turns prompt and text token ids plus prompt audio into 48 kHz speech. `synthesize` checks sizes
 * before it runs a model, then passes the data through the text encoder, the decoder loop and a
 * vocoder. Prompt and generated frames share one sequence, prompt first, and only the generated
 * part reaches the vocoder. Models come from the shared store, whose `loadIfNeeded` must have run;
 * the buffers belong to the call. `copyRows` checks each model output's layout before its floats
 * are read.
 */
#include "speech/TTS/LuxTts/LuxTtsSynthesizer.h"

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/text/FloatText.h"
#include "speech/TTS/LuxTts/LuxTtsConstants.h"
#include "speech/TTS/LuxTts/LuxTtsError.h"
#include "speech/TTS/LuxTts/LuxTtsMelExtractor.h"
#include "speech/TTS/LuxTts/LuxTtsModelStore.h"
#include "speech/TTS/LuxTts/LuxTtsSolver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;
namespace C = LuxTtsConstants;

namespace {

// The zero fill is relied on later: unused token ids, mask entries of real positions and condition
// frames past the used length are not written again.
MLMultiArray makeArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
    try {
        return MLMultiArray(shape, dataType); // zero-filled
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed("allocation", error.what());
    }
}

// Rewraps standard exceptions as LuxTtsError with the stage name, so a caller can tell which
// model, and which decoder step, failed.
std::shared_ptr<MLFeatureProvider> luxPrediction(const std::string& stage, const MLModel& model,
                                                 const std::map<std::string, MLMultiArray>& inputs) {
    try {
        return model.prediction(MLDictionaryFeatureProvider::of(inputs));
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed(stage, error.what());
    }
}

// An absent feature and one that is not a multi-array both come back as an empty array, which
// callers test with `!` before reading.
MLMultiArray output(const MLFeatureProvider& result, const std::string& name) {
    const auto value = result.featureValue(name);
    if (!value) return {};
    return value->multiArrayValue().value_or(MLMultiArray());
}

} // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(AppLogger logger, std::shared_ptr<LuxTtsModelStore> store)
    : logger_(std::move(logger)), store_(std::move(store)) {}

std::vector<float> LuxTtsSynthesizer::seededNoise(std::uint64_t seed, std::size_t count) {
    // Seed 0 and the replacement constant itself therefore give the same noise.
    std::uint64_t state = seed == 0 ? 0xDEADBEEFCAFEBABEULL : seed;
    const auto draw = [&state] {
        // Unsigned arithmetic wraps modulo 2^64 here and in the multiplications below; the
        // generator needs that wrap, so the types must stay unsigned.
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z = z ^ (z >> 31);
        // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1).
        return static_cast<double>(z >> 11) * 0x1.0p-53;
    };
    std::vector<float> noise(count);
    for (auto& value : noise) {
        // Separate statements fix the order of the two draws, which keeps a seed reproducible.
        // Each value uses exactly two draws, so a longer request starts with the same values as a
        // shorter one.
        double u1 = draw();
        double u2 = draw();
        // log(0) would make the radius infinite; with 2^-1022 it is capped near 37.6.
        if (u1 == 0.0) u1 = 0x1.0p-1022;
        if (u2 == 0.0) u2 = 0x1.0p-1022;
        const double r = std::sqrt(-2.0 * std::log(u1));
        value = static_cast<float>(r * std::cos(2.0 * M_PI * u2));
    }
    return noise;
}

void LuxTtsSynthesizer::copyRows(const MLMultiArray& from, std::vector<float>& into, std::int64_t rowCount, std::int64_t rowLength,
                                 const std::string& stage) {
    const auto& shape = from.shape();
    const auto& strides = from.strides();
    const std::size_t rank = shape.size();
    // The rank test must come before the strides are indexed, since rank 0 would wrap `rank - 1`.
    // A last stride of 1 is required because each row is copied as one consecutive run. Larger
    // dimensions are accepted and their surplus ignored.
    const bool fits = from.dataType() == MLMultiArrayDataType::float32 && rank >= 2 && strides[rank - 1] == 1 &&
                      shape[rank - 1] >= rowLength && shape[rank - 2] >= rowCount &&
                      into.size() >= static_cast<std::size_t>(rowCount * rowLength);
    if (!fits)
        throw LuxTtsError::inferenceFailed(stage, "unexpected output layout: shape " + tolvek::ml::shapeText(shape) + " strides " +
                                                      tolvek::ml::shapeText(strides) + " dtype " +
                                                      std::to_string(static_cast<std::int32_t>(from.dataType())) + " for " +
                                                      std::to_string(rowCount) + "\u00D7" + std::to_string(rowLength) + " read");
    const auto* base = static_cast<const float*>(from.dataPointer());
    const std::int64_t rowStride = strides[rank - 2];
    // Drops any padding between rows: with a row stride of 128 and rowLength 100, rows start at 0,
    // 128, 256 in the source and at 0, 100, 200 in the result. Leading dimensions are not stepped
    // through, so the rows come from the first block.
    for (std::int64_t r = 0; r < rowCount; ++r) std::copy_n(base + r * rowStride, rowLength, into.begin() + r * rowLength);
}

LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(const std::vector<std::int64_t>& promptTokenIds,
                                                    const std::vector<std::int64_t>& textTokenIds, std::vector<float> prompt,
                                                    float speed, std::uint64_t seed) const {
    if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
    if (prompt.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
    // Written as a negated comparison so that NaN is refused along with zero and negative speeds.
    if (!(speed > 0.0f)) throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + tolvek::text::swiftText(speed) + ")");

    // Prompt level.
    const auto maxPromptSamples = static_cast<std::size_t>(C::maxPromptSeconds * C::melSampleRate);
    // Trimming comes before the level measurement, so the RMS and the mel describe the same
    // samples.
    if (prompt.size() > maxPromptSamples) prompt.resize(maxPromptSamples);
    double sumSquares = 0.0;
    for (const float s : prompt) sumSquares += static_cast<double>(s) * s;
    const float ms = static_cast<float>(sumSquares / static_cast<double>(prompt.size()));
    // Guards the division by rms below; it also catches NaN samples and a mean square too small
    // for a float.
    if (!(ms > 0.0f)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
    const float rms = std::sqrt(ms);
    // Only quiet prompts are changed. The gain is undone on the output at the end: if targetRms
    // were 0.1, a prompt at 0.05 would be doubled here and the speech halved there.
    const bool raised = rms < C::targetRms;
    if (raised)
        for (float& s : prompt) s *= C::targetRms / rms;

    // Prompt mel.
    LuxTtsMelExtractor extractor;
    const auto promptMel = extractor.extract(prompt);
    const auto P = static_cast<std::int64_t>(promptMel.size());
    if (P == 0) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");

    // Sizes, compared in floating point first: a tiny positive speed makes D too large for
    // any integer.
    const auto B = static_cast<std::int64_t>(promptTokenIds.size() + textTokenIds.size());
    // One slot stays free because row B of the encoder output serves as the pad embedding: with
    // 256 slots, 255 tokens pass and 256 are refused.
    if (B > C::maxTokens - 1)
        throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(B) + " + pad slot > " + std::to_string(C::maxTokens));
    // Same formula as `LuxTtsSolver::featuresLength`, kept in floating point until the limit is
    // checked. 100 prompt frames, 20 prompt tokens and 30 text tokens give 150 frames at speed 1
    // and 75 at speed 2.
    const double generated = std::ceil(static_cast<double>(P) / static_cast<double>(promptTokenIds.size()) *
                                       static_cast<double>(textTokenIds.size()) / static_cast<double>(speed));
    const double featuresExact = static_cast<double>(P) + generated;
    if (!std::isfinite(generated) || featuresExact > C::maxFrames) {
        // Below 9.0e15 doubles still hold whole numbers exactly and fit 64 bits; larger or
        // infinite values are printed as floating point.
        const std::string shown = std::isfinite(featuresExact) && featuresExact < 9.0e15
                                      ? std::to_string(static_cast<std::int64_t>(featuresExact))
                                      : tolvek::text::swiftText(featuresExact);
        throw LuxTtsError::inputTooLong("features length " + shown + " > " + std::to_string(C::maxFrames) +
                                        " frames (shorter text or shorter prompt required)");
    }
    const auto D = static_cast<std::int64_t>(generated);
    const std::int64_t E = P + D;
    // The output length is based on D - 1 hops, so a single frame would yield no audio.
    if (D < 2) throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(D) + " generated frames \u2014 text too short");
    std::int64_t H = 0;
    // Takes the first bucket that fits, so the list must be in ascending order. With 282 and 555,
    // D = 282 takes 282, D = 283 takes 555 and D = 556 is refused.
    for (const int bucket : C::vocoderBuckets)
        if (bucket >= D) {
            H = bucket;
            break;
        }
    if (H == 0)
        throw LuxTtsError::inputTooLong("generated frames " + std::to_string(D) + " exceed the largest vocoder bucket (" +
                                        std::to_string(C::vocoderBuckets.back()) + ")");

    // Text encoder.
    const std::int64_t dim = C::featDim;
    MLMultiArray tokens = makeArray({1, C::maxTokens}, MLMultiArrayDataType::int32);
    MLMultiArray tokenMask = makeArray({1, C::maxTokens}, MLMultiArrayDataType::float32);
    {
        auto* ids = static_cast<std::int32_t*>(tokens.dataPointer());
        std::int64_t at = 0;
        // Ids beyond 32 bits are clamped: no token table holds them, and the encoder sees
        // an out-of-range id either way.
        const auto clampId = [](std::int64_t id) {
            return static_cast<std::int32_t>(
                std::clamp<std::int64_t>(id, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
        };
        for (const auto id : promptTokenIds) ids[at++] = clampId(id);
        for (const auto id : textTokenIds) ids[at++] = clampId(id);
        auto* mask = static_cast<float*>(tokenMask.dataPointer());
        // In both masks 1 marks padding and 0 a real position. The pad slot B is itself masked,
        // although its embedding row is read below.
        for (std::int64_t i = B; i < C::maxTokens; ++i) mask[i] = 1.0f;
    }
    // The local shared pointer keeps the model alive even if the store is unloaded during the
    // call.
    const auto encoder = store_->textEncoder();
    const auto encoded = luxPrediction("TextEncoder", *encoder, {{"tokens", tokens}, {"padding_mask", tokenMask}});
    const MLMultiArray embeds = output(*encoded, "token_embeds");
    if (!embeds) throw LuxTtsError::inferenceFailed("TextEncoder", "no token_embeds");
    std::vector<float> embedding(static_cast<std::size_t>((B + 1) * dim));
    copyRows(embeds, embedding, B + 1, dim, "TextEncoder");

    // Conditions.
    const auto alignment = LuxTtsSolver::tokensIndex(B, E);
    const std::int64_t frames = C::maxFrames;
    MLMultiArray textCondition = makeArray({1, frames, dim}, MLMultiArrayDataType::float32);
    MLMultiArray speechCondition = makeArray({1, frames, dim}, MLMultiArrayDataType::float32);
    MLMultiArray frameMask = makeArray({1, frames}, MLMultiArrayDataType::float32);
    {
        auto* text = static_cast<float*>(textCondition.dataPointer());
        for (std::int64_t f = 0; f < E; ++f)
            std::copy_n(embedding.begin() + alignment[static_cast<std::size_t>(f)] * dim, dim, text + f * dim);
        // Only the first P frames carry the prompt mel; the frames to be generated stay zero.
        auto* speech = static_cast<float*>(speechCondition.dataPointer());
        for (std::int64_t f = 0; f < P; ++f)
            for (std::int64_t c = 0; c < dim; ++c)
                speech[f * dim + c] = promptMel[static_cast<std::size_t>(f)][static_cast<std::size_t>(c)] * C::featScale;
        auto* mask = static_cast<float*>(frameMask.dataPointer());
        for (std::int64_t f = E; f < frames; ++f) mask[f] = 1.0f;
    }

    // Flow matching.
    std::vector<float> state = seededNoise(seed, static_cast<std::size_t>(E * dim));
    std::vector<float> velocity(state.size());
    MLMultiArray x = makeArray({1, frames, dim}, MLMultiArrayDataType::float32);
    MLMultiArray t = makeArray({1}, MLMultiArrayDataType::float32);
    MLMultiArray guidance = makeArray({1}, MLMultiArrayDataType::float32);
    static_cast<float*>(guidance.dataPointer())[0] = C::guidanceScale;
    const auto schedule = LuxTtsSolver::timeSteps(C::numSteps, C::tShift);
    const auto decoder = store_->fmDecoder();
    for (int k = 0; k < C::numSteps; ++k) {
        const double tCur = schedule[static_cast<std::size_t>(k)], tNext = schedule[static_cast<std::size_t>(k + 1)];
        const std::string stage = "FmDecoder step " + std::to_string(k);
        static_cast<float*>(t.dataPointer())[0] = static_cast<float>(tCur);
        // Refreshes the first E frames only; the rest of x stays zero from its creation.
        std::copy(state.begin(), state.end(), static_cast<float*>(x.dataPointer()));
        const auto stepped = luxPrediction(stage, *decoder,
                                           {{"t", t},
                                            {"x", x},
                                            {"text_condition", textCondition},
                                            {"speech_condition", speechCondition},
                                            {"guidance_scale", guidance},
                                            {"padding_mask", frameMask}});
        const MLMultiArray v = output(*stepped, "v");
        if (!v) throw LuxTtsError::inferenceFailed(stage, "no v output");
        copyRows(v, velocity, E, dim, stage);
        LuxTtsSolver::anchorEulerUpdate(state, velocity, tCur, tNext, k == C::numSteps - 1);
    }

    // Vocoder.
    MLMultiArray mel = makeArray({1, dim, H}, MLMultiArrayDataType::float32);
    {
        auto* bands = static_cast<float*>(mel.dataPointer());
        const float silence = std::log(C::logMelFloor);
        std::fill(bands, bands + dim * H, silence);
        // Skips the P prompt frames, undoes featScale and turns frame-major rows into band-major
        // ones: with H = 282, band 2 of frame 10 lands at 2 * 282 + 10 = 574. Columns from D to H
        // - 1 keep the silence value.
        for (std::int64_t j = 0; j < D; ++j)
            for (std::int64_t c = 0; c < dim; ++c)
                bands[c * H + j] = state[static_cast<std::size_t>((P + j) * dim + c)] / C::featScale;
    }
    const std::string vocoderStage = "Vocoder" + std::to_string(H);
    // The vocoder is loaded on first use, so a failure to load it can surface only after all
    // decoder steps have run.
    const auto vocoder = store_->vocoder(static_cast<int>(H));
    const auto voiced = luxPrediction(vocoderStage, *vocoder, {{"mel", mel}});
    const MLMultiArray audio = output(*voiced, "audio");
    if (!audio) throw LuxTtsError::inferenceFailed(vocoderStage, "no audio output");
    const std::int64_t L = audio.shape().empty() ? audio.count() : audio.shape().back();
    // Cuts off the audio of the silent filler columns: at 512 samples a hop, D = 150 keeps at most
    // 149 * 512 = 76288 samples, or L if the model gave fewer.
    const std::int64_t N = std::max<std::int64_t>(0, std::min(L, (D - 1) * C::hop48k));
    std::vector<float> samples(static_cast<std::size_t>(N));
    // `copyRows` needs two dimensions, so a flat output is viewed as a single row of L samples.
    if (N > 0)
        copyRows(audio.shape().size() >= 2 ? audio : MLMultiArray::view(audio, audio.dataPointer(), {1, L}, {L, 1}), samples, 1, N,
                 vocoderStage);

    // Clamping comes before the gain is undone; that gain is below 1, so the samples stay within
    // [-1, 1].
    for (float& s : samples) s = std::clamp(s, -1.0f, 1.0f);
    if (raised)
        for (float& s : samples) s *= rms / C::targetRms;

    logger_.info("LuxTTS synth: prompt " + std::to_string(P) + " frames, generated " + std::to_string(D) + " frames (bucket " +
                 std::to_string(H) + "), " + std::to_string(N) + " samples @48kHz");
    return {std::move(samples), C::outputSampleRate, P, D, E};
}

} // namespace kelvane
