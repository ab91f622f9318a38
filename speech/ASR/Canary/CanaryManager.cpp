/*
 * Turns audio samples into text by running four models in turn: preprocessor, encoder, decoder and
 * projection. Long audio is cut into overlapping windows, and each window is decoded greedily from
 * the same prompt, without knowledge of its neighbours. The windows' token lists are merged at
 * their seams, and the merged list is turned into text once at the end. Audio given as a file is
 * resampled first and then takes the same path. A mutex held for the whole run keeps
 * transcriptions on one manager from overlapping.
 */
#include "speech/ASR/Canary/CanaryManager.h"

#include "platform/ml/MLFeatureValue.h"
#include "speech/ASR/Canary/CanaryConfig.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "speech/ASR/Shared/OutputArrays.h"
#include "speech/ASR/Shared/TokenStreamMerge.h"
#include "speech/Shared/AudioConverter.h"

#include <algorithm>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace kelvane {

using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

// The output as a multi-array, or ASRError::processingFailed with "Canary <stage> produced
// no `<name>`".
MLMultiArray requiredOutput(const MLFeatureProvider& result, const std::string& name, const std::string& message) {
    const auto value = result.featureValue(name);
    if (!value) throw ASRError::processingFailed(message);
    auto array = value->multiArrayValue();
    // An output of another kind than a multi-array raises the same error as an absent one, so
    // callers get an array or an exception.
    if (!array) throw ASRError::processingFailed(message);
    return *array;
}

// Wraps a length as the one-element int32 array in which the models take it.
MLMultiArray scalarInt(std::int32_t value) {
    MLMultiArray array({1}, MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(array.dataPointer())[0] = value;
    return array;
}

std::int64_t firstInteger(const MLMultiArray& array) {
    // An empty array has no element at offset 0, so the count is checked before the read.
    if (array.count() < 1) throw ASRError::processingFailed("Canary output " + outputShapeText("length", array) + " holds no value");
    return static_cast<std::int64_t>(array.valueAtOffset(array.storageOffset(0)));
}

} // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)) {
    // Each decoding step reads the decoder's state at the last filled position.
    if (prompt_.empty()) throw std::invalid_argument("CanaryManager needs a prompt of at least one token");
}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision, const DownloadProgressHandler& progressHandler) {
    const std::filesystem::path folder = CanaryModels::download(precision, false, progressHandler);
    return std::make_unique<CanaryManager>(
        CanaryModels::load(folder, precision),
        std::vector<std::int32_t>(CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()));
}

// Resampling happens before the other overload takes the lock, so a slow file does not hold up a
// transcription already running.
std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    return transcribe(converter.resampleAudioFile(audioURL.string()));
}

// Half-open sample ranges that cover the audio, each starting 192000 samples after the one before.
// For 500000 samples they are [0, 240000), [192000, 432000) and [384000, 500000). Empty audio
// still gives one window, [0, 0).
std::vector<CanaryManager::Window> CanaryManager::windows(std::size_t sampleCount) {
    const std::size_t length = CanaryConfig::maxSamples;
    const std::size_t hop = CanaryConfig::windowHopSamples;
    if (sampleCount <= length) return {{0, sampleCount}};
    std::vector<Window> result;
    for (std::size_t start = 0; start < sampleCount; start += hop) {
        result.push_back({start, std::min(sampleCount, start + length)});
        // Stops once a window reaches the end. With 432000 samples the second window ends exactly
        // there; going on would add [384000, 432000), which the second already contains.
        if (start + length >= sampleCount) break;
    }
    return result;
}

std::string CanaryManager::transcribe(const std::vector<float>& audio) {
    const std::lock_guard lock(mutex_);
    std::vector<int> tokens;
    for (const Window& window : windows(audio.size())) {
        const std::vector<int> windowTokens = transcribeWindow(audio.data() + window.start, window.end - window.start);
        // Both neighbours decode the 3 seconds they share, so plain appending could repeat those
        // words. The first window is merged into an empty list.
        tokens = mergeTokenStreams(tokens, windowTokens, seamWindowTokens, seamMinMatch);
    }
    return detokenize(tokens);
}

// `count` must not exceed maxSamples, which `windows` ensures; the copy below has no check of its
// own.
std::vector<int> CanaryManager::transcribeWindow(const float* samples, std::size_t count) {
    // Preprocessor.
    MLMultiArray signal({1, CanaryConfig::maxSamples}, MLMultiArrayDataType::float32);
    // Only the first `count` samples are written, and audio_length tells the model how many there
    // are. The guard matters for empty audio, where `samples` may be null and memcpy must not be
    // given a null pointer.
    if (count > 0) std::memcpy(signal.dataPointer(), samples, count * sizeof(float));
    const auto processed = models_.preprocessor->prediction(MLDictionaryFeatureProvider(
        {{"audio_signal", MLFeatureValue(signal)}, {"audio_length", MLFeatureValue(scalarInt(static_cast<std::int32_t>(count)))}}));
    const std::string noProcessed = "Canary preprocessor produced no `processed`";
    const MLMultiArray mel = requiredOutput(*processed, "processed", noProcessed);
    const MLMultiArray melLength = requiredOutput(*processed, "processed_length", noProcessed);

    // Encoder.
    const auto encoded = models_.encoder->prediction(MLDictionaryFeatureProvider(
        {{"features", MLFeatureValue(mel)},
         {"features_length", MLFeatureValue(scalarInt(static_cast<std::int32_t>(firstInteger(melLength))))}}));
    const MLMultiArray encoder = requiredOutput(*encoded, "encoder", "Canary encoder produced no `encoder`");
    // Unlike the other outputs, encoder_length is optional: without it all 188 frames count as
    // valid.
    std::int64_t encoderLength = CanaryConfig::encoderFrames;
    if (const auto length = encoded->featureValue("encoder_length")) {
        if (const auto array = length->multiArrayValue()) encoderLength = firstInteger(*array);
    }
    return greedyDecode(makeDecoderContext(encoder, encoderLength));
}

// Reorders the encoder output from [1, hidden, frames] to the [1, frames, hidden] the decoder
// takes, and builds the mask of valid frames. The value for frame 5, unit 2 lands at 5 * 1024 + 2
// = 5122, wherever the source strides placed it.
CanaryManager::DecoderContext CanaryManager::makeDecoderContext(const MLMultiArray& encoder, std::int64_t encoderLength) {
    constexpr std::int64_t frames = CanaryConfig::encoderFrames;
    constexpr std::int64_t hidden = CanaryConfig::encoderHidden;
    // Read through the output's own strides, so a smaller or lower-rank array from a
    // mismatched model must be refused before the first read.
    if (!outputCovers(encoder, {0, hidden, frames}))
        throw ASRError::processingFailed("Canary encoder output " + outputShapeText("encoder", encoder) + "; expected at least [1, " +
                                         std::to_string(hidden) + ", " + std::to_string(frames) + "]");
    DecoderContext context{MLMultiArray({1, frames, hidden}, MLMultiArrayDataType::float32),
                           MLMultiArray({1, frames}, MLMultiArrayDataType::float32)};
    float* embeddings = static_cast<float*>(context.embeddings.dataPointer());
    const std::int64_t hiddenStride = encoder.strides()[1];
    const std::int64_t frameStride = encoder.strides()[2];
    const FloatReader read(encoder);
    for (std::int64_t t = 0; t < frames; ++t)
        for (std::int64_t h = 0; h < hidden; ++h) embeddings[t * hidden + h] = read(h * hiddenStride + t * frameStride);
    // The clamp keeps the fill inside the 188-entry mask and leaves at least one frame visible: a
    // reported length of 0 becomes 1, and 200 becomes 188.
    const std::int64_t valid = std::clamp<std::int64_t>(encoderLength, 1, frames);
    float* mask = static_cast<float*>(context.encoderMask.dataPointer());
    std::fill(mask, mask + valid, 1.0f);
    return context;
}

// Picks the concrete length needed to allocate the decoder's inputs: the last dimension of
// input_ids if positive, then that of the default shape, then 128. A shape of [1, 256] gives 256.
int CanaryManager::decoderSequenceLength(const MLModel& decoder) {
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("input_ids");
    if (found == inputs.end() || !found->second.multiArrayConstraint) return CanaryConfig::maxDecoderSteps;
    const auto& constraint = *found->second.multiArrayConstraint;
    if (constraint.shape.empty()) return CanaryConfig::maxDecoderSteps;
    if (constraint.shape.back() > 0) return static_cast<int>(constraint.shape.back());
    // An open length: the default shape the model names.
    if (!constraint.defaultShape.empty() && constraint.defaultShape.back() > 0)
        return static_cast<int>(constraint.defaultShape.back());
    return CanaryConfig::maxDecoderSteps;
}

// Runs the decoder over the full-length id array at every step, projects the state of the last
// filled position to logits and appends the highest-scoring token. The result holds neither the
// prompt nor the end token. With length 128 and a ten-token prompt it has at most 118 tokens.
std::vector<int> CanaryManager::greedyDecode(const DecoderContext& context) {
    const int length = decoderSequenceLength(*models_.decoder);
    constexpr std::int64_t hidden = CanaryConfig::encoderHidden;
    MLMultiArray inputIds({1, length}, MLMultiArrayDataType::int32);
    MLMultiArray decoderMask({1, length}, MLMultiArrayDataType::float32);
    MLMultiArray hiddenState({1, hidden}, MLMultiArrayDataType::float32);
    auto* ids = static_cast<std::int32_t*>(inputIds.dataPointer());
    auto* mask = static_cast<float*>(decoderMask.dataPointer());
    auto* hiddenValues = static_cast<float*>(hiddenState.dataPointer());

    // The minimum keeps the copy within the array when the prompt is longer than the decoder; such
    // a prompt, or one that just fills it, leaves no room for output and returns below before any
    // model runs.
    int pos = std::min<int>(length, static_cast<int>(prompt_.size()));
    std::copy(prompt_.begin(), prompt_.begin() + pos, ids);
    std::fill(mask, mask + pos, 1.0f);
    std::vector<int> tokens;
    if (static_cast<int>(prompt_.size()) >= length) return tokens;

    // Built once and reused by every step: the loop changes ids, mask and hiddenValues through
    // their pointers, so these features have to share storage with those arrays for a step to see
    // the token before it.
    const MLDictionaryFeatureProvider decoderInput({{"input_ids", MLFeatureValue(inputIds)},
                                                    {"decoder_mask", MLFeatureValue(decoderMask)},
                                                    {"encoder_embeddings", MLFeatureValue(context.embeddings)},
                                                    {"encoder_mask", MLFeatureValue(context.encoderMask)}});
    const MLDictionaryFeatureProvider projectionInput({{"hidden", MLFeatureValue(hiddenState)}});
    tokens.reserve(static_cast<std::size_t>(length - pos));
    while (true) {
        const auto decoded = models_.decoder->prediction(decoderInput);
        const MLMultiArray states = requiredOutput(*decoded, "decoder", "Canary decoder produced no `decoder`");
        if (!outputCovers(states, {0, length, hidden}))
            throw ASRError::processingFailed("Canary decoder output " + outputShapeText("decoder", states) +
                                             "; expected at least [1, " + std::to_string(length) + ", " + std::to_string(hidden) +
                                             "]");
        const FloatReader read(states);
        // Position pos - 1 holds the newest token, and its state predicts the next one. After a
        // ten-token prompt the first step reads row 9 and its token is stored at ids[10]. This is
        // why the prompt may not be empty.
        const std::int64_t base = static_cast<std::int64_t>(pos - 1) * states.strides()[1];
        const std::int64_t unitStride = states.strides()[2];
        for (std::int64_t h = 0; h < hidden; ++h) hiddenValues[h] = read(base + h * unitStride);

        const auto projected = models_.projection->prediction(projectionInput);
        const int token = argmaxOfArray(requiredOutput(*projected, "logits", "Canary projection produced no `logits`"));
        // Tested before the token is stored, so the end token never reaches the merge or the text.
        if (token == CanaryConfig::eosId) break;
        tokens.push_back(token);
        ids[pos] = token;
        mask[pos] = 1.0f;
        // Leaves when the array is full, since another round would write past the end of ids and
        // mask.
        if (++pos == length) break;
    }
    return tokens;
}

// Ids for which the tokenizer has no piece are skipped without an error. The views in `pieces`
// point at strings held elsewhere, so nothing is copied before rendering.
std::string CanaryManager::detokenize(const std::vector<int>& tokens) const {
    std::vector<std::string_view> pieces;
    pieces.reserve(tokens.size());
    for (const int id : tokens)
        if (const std::string* piece = models_.tokenizer->pieceIfPresent(id)) pieces.emplace_back(*piece);
    // Matches markers such as <|en|>: no further bar may stand between the two bars, so one match
    // cannot run across two markers. Static, so the pattern is compiled once.
    static const std::regex special(R"(<\|[^|]*\|>)");
    // Markers are removed from the rendered text rather than from single pieces, so one spelled by
    // several tokens is matched too. The remaining text is then rendered again as one piece.
    const std::string withoutSpecial = std::regex_replace(TranscriptText::render(pieces), special, "");
    return TranscriptText::render(std::vector<std::string_view>{withoutSpecial});
}

} // namespace kelvane
