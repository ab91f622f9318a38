/*
 * Turns token ids and a reference mel into a waveform by running eight models in a fixed chain.
 * The text encoder, BERT and the reference encoder feed a style sampler; the blended style then
 * drives duration prediction, whose frame counts stretch the token features to frames for the
 * prosody and decoder stages. The run methods wrap flat arrays as named inputs, predict, and
 * unpack the outputs by sorted name. Flat arrays carry no shape, so the channel, token and frame
 * counts travel beside them and must stay in step from stage to stage.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.h"

#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.h"
#include "speech/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.h"
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.h"
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

#include <climits>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
namespace MA = StyleTTS2MultiArray;

namespace {

constexpr std::int64_t melBins = 80;
// Channel count of the decoder front's output, which has two time steps per alignment frame; it
// serves both the size check and the shape passed to the upsampler.
constexpr std::int64_t decoderChannels = 512;

MLDictionaryFeatureProvider provider(std::map<std::string, MLMultiArray> arrays) { return MLDictionaryFeatureProvider::of(arrays); }

// Rows of a flat [rows, per] output.
std::int64_t channelsOf(std::size_t count, std::int64_t per) { return per > 0 ? static_cast<std::int64_t>(count) / per : 0; }

} // namespace

// Shares ownership of the store; no model is asked for until a stage runs.
StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

// Fixes the order in which outputs are addressed by position. Callers that use index 0, 1 or 2
// depend on the names sorting that way, so renaming a model output can silently swap two arrays.
std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const MLModel& model) {
    std::vector<std::string> names;
    for (const auto& [name, description] : model.modelDescription().outputDescriptionsByName) names.push_back(name);
    return names; // the map is sorted by name
}

// Rethrows a runtime failure as StyleTTS2Error with the stage name, so the caller can tell which
// of the models failed; the original text is kept as the detail.
std::shared_ptr<MLFeatureProvider> StyleTTS2Synthesizer::predict(const MLModel& model, const MLFeatureProvider& input,
                                                                 const std::string& stage) const {
    try {
        return model.prediction(input, tolvek::ml::MLPredictionOptions{});
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, error.what());
    }
}

// Takes the first output by name and ignores further ones. A model without outputs, a missing
// value and a value that is not an array end in the same error.
MLMultiArray StyleTTS2Synthesizer::singleOutput(const MLModel& model, const MLFeatureProvider& outputs, const std::string& stage) {
    const auto names = orderedOutputs(model);
    if (!names.empty())
        if (const auto value = outputs.featureValue(names.front()))
            if (auto array = value->multiArrayValue()) return *array;
    throw StyleTTS2Error::inferenceFailed(stage, "no output value");
}

// Insists on the exact number of outputs because callers pick them by position: one additional
// name could sort to the front and shift the rest.
StyleTTS2Synthesizer::Outputs StyleTTS2Synthesizer::multiOutputs(const MLModel& model, const MLFeatureProvider& outputs,
                                                                 const std::string& stage, std::size_t expected) {
    const auto names = orderedOutputs(model);
    if (names.size() != expected)
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(expected) + " outputs, got " +
                                                         std::to_string(names.size()));
    Outputs arrays;
    for (const auto& name : names) {
        const auto value = outputs.featureValue(name);
        auto array = value ? value->multiArrayValue() : std::nullopt;
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arrays.push_back(*array);
    }
    return arrays;
}

std::vector<float> StyleTTS2Synthesizer::runTextEncoder(const std::vector<std::int32_t>& tokenIds, std::int64_t realN) {
    const auto model = store_->textEncoder();
    // No padding is added here, so the token axis is exactly realN. The text mask is zero for
    // these real tokens, the reverse of the BERT mask below, where 1 marks a real token.
    const auto input = provider({
        {"tokens", MA::makeInt32(tokenIds, {1, realN})},
        {"input_lengths", MA::makeInt32({static_cast<std::int32_t>(realN)}, {1})},
        {"text_mask", MA::makeFloat32(std::vector<float>(static_cast<std::size_t>(realN), 0.0f), {1, realN})},
    });
    const auto outputs = predict(*model, input, "text_encoder");
    return MA::extractFloats(singleOutput(*model, *outputs, "text_encoder"));
}

// Runs on paddedT tokens and treats the two outputs differently: the first is returned with its
// padding, as the sampler takes paddedT rows, while the second is cut to realN columns for the
// duration predictor. The channel count of the second comes back through dEnChannels.
std::pair<std::vector<float>, std::vector<float>> StyleTTS2Synthesizer::runBert(const std::vector<std::int32_t>& tokenIds,
                                                                                std::int64_t realN, std::int64_t paddedT,
                                                                                std::int64_t& dEnChannels) {
    const auto model = store_->bertModel(realN);
    // The padding behind the text has id 0 and mask 0. paddedT must be at least realN, or the loop
    // would write past both vectors; synthesize() checks this beforehand.
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(paddedT), 0), mask(static_cast<std::size_t>(paddedT), 0);
    for (std::int64_t i = 0; i < realN; ++i) {
        tokens[static_cast<std::size_t>(i)] = tokenIds[static_cast<std::size_t>(i)];
        mask[static_cast<std::size_t>(i)] = 1;
    }
    const auto outputs = predict(
        *model, provider({{"tokens", MA::makeInt32(tokens, {1, paddedT})}, {"attention_mask", MA::makeInt32(mask, {1, paddedT})}}),
        "bert");
    const Outputs arrays = multiOutputs(*model, *outputs, "bert", 2);
    const MLMultiArray& dEnArray = arrays[1];
    const auto& shape = dEnArray.shape();
    // The last axis must be the padded token axis, since the copy below indexes it up to realN.
    if (shape.size() != 3 || shape[2] != paddedT || shape[0] < 1)
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(paddedT) + "]", tolvek::ml::shapeText(shape));
    dEnChannels = shape[1];
    // Bounds the product before it sizes the vector below.
    StyleTTS2GlueOps::requireFrameArray("bert.d_en", dEnChannels, realN);
    const auto& strides = dEnArray.strides();
    std::vector<float> dEn(static_cast<std::size_t>(dEnChannels * realN));
    // Packs the kept columns tightly. With 2 channels, realN 3 and paddedT 5, columns 0 to 2 of
    // each channel are copied and channel 1 starts at index 3, not 5. Reading by strides allows
    // for gaps in the model's buffer.
    for (std::int64_t c = 0; c < dEnChannels; ++c)
        for (std::int64_t t = 0; t < realN; ++t)
            dEn[static_cast<std::size_t>(c * realN + t)] = static_cast<float>(dEnArray.valueAtOffset(c * strides[1] + t * strides[2]));
    return {MA::extractFloats(arrays[0]), std::move(dEn)};
}

std::vector<float> StyleTTS2Synthesizer::runRefEncoder(const std::vector<float>& mel, std::int64_t frames) {
    const auto model = store_->refEncoder();
    // The mel is passed band-major as a single-channel image of 80 rows; a frame count that
    // disagrees with its size is refused when the array is made.
    const auto outputs = predict(*model, provider({{"mel", MA::makeFloat32(mel, {1, 1, melBins, frames})}}), "ref_encoder");
    return MA::extractFloats(singleOutput(*model, *outputs, "ref_encoder"));
}

std::vector<float> StyleTTS2Synthesizer::runFusedSampler(const std::vector<float>& bertDur, std::int64_t bertDurChannels,
                                                         std::int64_t paddedT, const std::vector<float>& refS, std::uint64_t noiseSeed,
                                                         std::int64_t tokenCount) {
    const auto model = store_->samplerModel(tokenCount);
    const std::int64_t dim = StyleTTS2Constants::styleDim;
    // A fresh source for the call makes the result repeatable for a given seed. The order of the
    // two draws matters: the initial noise takes the first dim values and the auxiliary noise the
    // next 4 * dim, so swapping them would change the output for the same seed.
    StyleTTS2NoiseSource noise(noiseSeed);
    const std::vector<float> noiseInit = noise.nextGaussianArray(dim);
    const std::vector<float> noisesAux = noise.nextGaussianArray(4 * dim);
    // The embedding goes in token by token, [1, paddedT, channels], unlike the channels-first
    // arrays of the other stages.
    const auto outputs = predict(*model,
                                 provider({
                                     {"noise_init", MA::makeFloat32(noiseInit, {1, 1, dim})},
                                     {"noises_aux", MA::makeFloat32(noisesAux, {4, 1, 1, dim})},
                                     {"embedding", MA::makeFloat32(bertDur, {1, paddedT, bertDurChannels})},
                                     {"features", MA::makeFloat32(refS, {1, static_cast<std::int64_t>(refS.size())})},
                                 }),
                                 "fused_diffusion_sampler");
    return MA::extractFloats(singleOutput(*model, *outputs, "fused_diffusion_sampler"));
}

std::pair<std::vector<float>, MLMultiArray> StyleTTS2Synthesizer::runDurationPredictor(const std::vector<float>& dEn,
                                                                                       std::int64_t dEnChannels, std::int64_t realN,
                                                                                       const std::vector<float>& s) {
    const auto model = store_->durationPredictor();
    const auto outputs =
        predict(*model,
                provider({
                    {"d_en", MA::makeFloat32(dEn, {1, dEnChannels, realN})},
                    {"s", MA::makeFloat32(s, {1, static_cast<std::int64_t>(s.size())})},
                    {"text_mask", MA::makeFloat32(std::vector<float>(static_cast<std::size_t>(realN), 0.0f), {1, realN})},
                }),
                "duration_predictor");
    // The first output is flattened for the transpose. The second stays a multi-array, because
    // roundDurations() needs its shape and strides.
    Outputs arrays = multiOutputs(*model, *outputs, "duration_predictor", 2);
    return {MA::extractFloats(arrays[0]), arrays[1]};
}

// Works on the frame axis. The three arrays are returned in name order, and synthesize() reads
// them as pitch, `n` and harmonic source by position.
StyleTTS2Synthesizer::Outputs StyleTTS2Synthesizer::runFusedF0nHarSource(const std::vector<float>& en, std::int64_t enChannels,
                                                                         std::int64_t totalFrames, const std::vector<float>& s) {
    const auto model = store_->fusedF0nHarSource();
    const auto outputs = predict(*model,
                                 provider({
                                     {"en", MA::makeFloat32(en, {1, enChannels, totalFrames})},
                                     {"s", MA::makeFloat32(s, {1, static_cast<std::int64_t>(s.size())})},
                                 }),
                                 "fused_f0n_har_source");
    return multiOutputs(*model, *outputs, "fused_f0n_har_source", 3);
}

std::vector<float> StyleTTS2Synthesizer::runDecoderPre(const std::vector<float>& asr, std::int64_t asrChannels,
                                                       std::int64_t totalFrames, const std::vector<float>& f0Pred,
                                                       const std::vector<float>& nPred, const std::vector<float>& ref) {
    const auto model = store_->decoderPre();
    // Lengths of f0_pred and n_pred come from the vectors themselves, so a prosody output of
    // another length passes through here and is left to the model to accept or refuse.
    const auto outputs = predict(*model,
                                 provider({
                                     {"asr", MA::makeFloat32(asr, {1, asrChannels, totalFrames})},
                                     {"f0_pred", MA::makeFloat32(f0Pred, {1, static_cast<std::int64_t>(f0Pred.size())})},
                                     {"n_pred", MA::makeFloat32(nPred, {1, static_cast<std::int64_t>(nPred.size())})},
                                     {"ref", MA::makeFloat32(ref, {1, static_cast<std::int64_t>(ref.size())})},
                                 }),
                                 "decoder_pre");
    return MA::extractFloats(singleOutput(*model, *outputs, "decoder_pre"));
}

// xPreFrames counts the decoder front's time steps, twice the alignment frames, and harSource is
// passed as one channel of whatever length the prosody stage gave.
std::vector<float> StyleTTS2Synthesizer::runDecoderUpsample(const std::vector<float>& xPre, std::int64_t xPreChannels,
                                                            std::int64_t xPreFrames, const std::vector<float>& ref,
                                                            const std::vector<float>& harSource) {
    const auto model = store_->decoderUpsample();
    const auto outputs = predict(*model,
                                 provider({
                                     {"x_pre", MA::makeFloat32(xPre, {1, xPreChannels, xPreFrames})},
                                     {"ref", MA::makeFloat32(ref, {1, static_cast<std::int64_t>(ref.size())})},
                                     {"har_source", MA::makeFloat32(harSource, {1, 1, static_cast<std::int64_t>(harSource.size())})},
                                 }),
                                 "decoder_upsample");
    return MA::extractFloats(singleOutput(*model, *outputs, "decoder_upsample"));
}

std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<std::int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                                    std::int64_t referenceMelFrames, float alpha, float beta,
                                                    std::uint64_t noiseSeed) {
    namespace Glue = StyleTTS2GlueOps;
    // Input that breaks the model contract is refused before any of it is read.
    if (tokenIds.empty()) throw StyleTTS2Error::invalidTensorShape("tokens", "at least 1 token id", "0");
    std::int64_t melCount = 0;
    // The overflow test comes before the comparison, so a wrapped product cannot match the size of
    // the mel. With 200 frames the vector must hold 16000 values.
    if (referenceMelFrames < 0 || __builtin_mul_overflow(melBins, referenceMelFrames, &melCount) ||
        static_cast<std::uint64_t>(melCount) != referenceMel.size())
        throw StyleTTS2Error::invalidTensorShape("ref_encoder.mel", "80 x " + std::to_string(referenceMelFrames) + " values",
                                                 std::to_string(referenceMel.size()) + " values");

    // 1. Token axis.
    const auto realN = static_cast<std::int64_t>(tokenIds.size());
    std::int64_t paddedT = StyleTTS2Constants::defaultBertTokens;
    // Texts up to the default size are padded to it; longer ones get a width from the store. The
    // check after it guards the padding loop in runBert() against a width below the text length.
    if (realN > StyleTTS2Constants::defaultBertTokens) paddedT = store_->resolveBucket(realN);
    if (paddedT < realN) throw StyleTTS2Error::textTooLong(realN, paddedT);

    // 2-5. Encoders and the style sampler.
    const std::vector<float> tEn = runTextEncoder(tokenIds, realN);
    std::int64_t dEnChannels = 0;
    auto [bertDur, dEn] = runBert(tokenIds, realN, paddedT, dEnChannels);
    const std::vector<float> refS = runRefEncoder(referenceMel, referenceMelFrames);
    // The channel count is recovered by integer division: 1000 values over 100 tokens give 10
    // channels. A remainder is lost here but makes the sampler's input array fail its element
    // count check.
    const std::int64_t bertDurChannels = channelsOf(bertDur.size(), paddedT);
    const std::vector<float> sPred = runFusedSampler(bertDur, bertDurChannels, paddedT, refS, noiseSeed, realN);

    // 6. Style blend.
    const auto style = Glue::blendStyle(sPred, refS, alpha, beta);

    // 7-8. Durations.
    auto [d, logits] = runDurationPredictor(dEn, dEnChannels, realN, style.s128);
    const auto& logitsShape = logits.shape();
    // Other ranks pass this test and are refused by roundDurations(). A differing token count must
    // stop here, as the durations would no longer match the rows of the features.
    if (logitsShape.size() == 3 && logitsShape[1] != realN)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(realN) + ", C]",
                                                 tolvek::ml::shapeText(logitsShape));
    const std::vector<std::int64_t> durations = Glue::roundDurations(logits);
    std::int64_t totalFrames = 0;
    for (const std::int64_t duration : durations)
        if (__builtin_add_overflow(totalFrames, duration, &totalFrames)) totalFrames = LLONG_MAX;
    // Both divide by realN, not paddedT, since these two stages ran without padding. Remainders
    // are caught later by the count checks in the transpose and the matrix product.
    const std::int64_t cD = channelsOf(d.size(), realN), cT = channelsOf(tEn.size(), realN);
    // Every array the frame count sizes is checked before the first of them is made.
    Glue::requireFrameArray("alignment", realN, totalFrames);
    Glue::requireFrameArray("en", cD, totalFrames);
    Glue::requireFrameArray("asr", cT, totalFrames);
    // The doubled time axis is counted on the channel side, 1024 x totalFrames, which has the same
    // size as 512 x 2 * totalFrames and avoids doubling an unchecked frame count.
    Glue::requireFrameArray("decoder_pre", 2 * decoderChannels, totalFrames);
    Glue::requireFrameArray("audio", StyleTTS2Constants::hopSamples, totalFrames);
    const auto alignment = Glue::buildAlignmentMatrix(durations);
    logger_.info("StyleTTS2 alignment: " + std::to_string(realN) + " tokens \u2192 " + std::to_string(totalFrames) + " frames");

    // 9. Expansion to frames, then the one-frame delay.
    const std::vector<float> dT = Glue::transposeLast2D(d, realN, cD);
    std::vector<float> en = Glue::matmulAligned(dT, cD, realN, alignment.matrix, totalFrames);
    std::vector<float> asr = Glue::matmulAligned(tEn, cT, realN, alignment.matrix, totalFrames);
    // Both arrays are delayed together, so the prosody and decoder stages keep seeing the same
    // token at the same frame.
    if (StyleTTS2Constants::applyHifiganAsrShift) {
        en = Glue::hifiganShift(en, cD, totalFrames);
        asr = Glue::hifiganShift(asr, cT, totalFrames);
    }

    // 10-12. Prosody, decoder front, decoder and vocoder.
    const Outputs prosody = runFusedF0nHarSource(en, cD, totalFrames, style.s128);
    // The positions 0, 1 and 2 rest on the sorted output names of the fused model.
    const std::vector<float> f0 = MA::extractFloats(prosody[0]);
    const std::vector<float> n = MA::extractFloats(prosody[1]);
    const std::vector<float> har = MA::extractFloats(prosody[2]);
    const std::vector<float> xPre = runDecoderPre(asr, cT, totalFrames, f0, n, style.ref128);
    // Checked because the upsampler's input shape is built from these constants, not read from the
    // model. For 150 frames, 512 * 300 = 153600 values are expected; the decoder_pre size check
    // above keeps this product from overflowing.
    if (static_cast<std::uint64_t>(xPre.size()) != static_cast<std::uint64_t>(decoderChannels * 2 * totalFrames))
        throw StyleTTS2Error::invalidTensorShape("decoder_pre", "[1, 512, " + std::to_string(2 * totalFrames) + "]",
                                                 std::to_string(xPre.size()) + " values");
    std::vector<float> waveform = runDecoderUpsample(xPre, decoderChannels, 2 * totalFrames, style.ref128, har);

    // 13. Tail trim.
    const auto trim = static_cast<std::size_t>(StyleTTS2Constants::tailTrimSamples);
    // The comparison prevents an unsigned underflow: a waveform no longer than the trim becomes
    // empty instead of being resized to a huge length.
    waveform.resize(waveform.size() > trim ? waveform.size() - trim : 0);
    return waveform;
}

} // namespace kelvane
