/*
 * Transcribes audio with an encoder and a decoder model that loadModels has read beforehand. A
 * call takes the pipeline's mutex, cuts long audio into overlapping windows, and sends each
 * through the mel front end, the encoder and the token decoder. The windows' token streams are
 * merged as they arrive, and the text is built once from the merged ids. The mel extractor is the
 * state that calls share, which is why the public entry points lock before reaching
 * transcribeWindow. An exception in any window ends the whole call without a partial result.
 */
#include "speech/ASR/Cohere/CoherePipeline.h"

#include "platform/io/FileInput.h"
#include "platform/ml/MLFeatureValue.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "speech/ASR/Shared/OutputArrays.h"
#include "speech/ASR/Shared/TokenStreamMerge.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelFileLimits.h"

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLDictionaryFeatureProvider;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

constexpr std::size_t cohereWindowSamples = CohereAsrConfig::maxSamples;                                                     // 35 s
// Windows last 35 s but start 30 s apart, so neighbours share 5 s of audio. Speech in that stretch
// is decoded twice, which gives the merge repeated tokens to align on.
constexpr std::size_t hopSamples = static_cast<std::size_t>(CohereAsrConfig::chunkHopSeconds) * CohereAsrConfig::sampleRate; // 30 s

const AppLogger& pipelineLogger() {
    static const AppLogger log("CoherePipeline");
    return log;
}

// A steady clock, so that adjusting the system time cannot distort the measured stages; only
// differences between two readings mean anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

} // namespace

std::string CoherePipeline::compiledFileName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc" : "cohere_decoder_cache_external.mlmodelc";
}

// Must agree with the file that compiledFileName picks: the v2 decoder takes a mask of fixed
// width, the v1 decoder one that grows with each step.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

std::string CoherePipeline::name(DecoderVariant variant) { return variant == DecoderVariant::v2 ? "v2" : "v1"; }

// The pipeline owns the extractor, which must not be null: transcribeWindow dereferences it
// without a check.
CoherePipeline::CoherePipeline(std::unique_ptr<CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        tolvek::ml::MLComputeUnits computeUnits) {
    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
    std::error_code error;
    // Checked before the encoder is loaded, so a missing decoder fails early. With the error_code
    // overload a path that cannot be examined counts as missing instead of throwing a filesystem
    // error. The link itself is tested, not its target, so a dangling link passes here and is left
    // to the load.
    if (!fs::exists(fs::symlink_status(decoderPath, error)))
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() + " (variant: " + name(decoderVariant) +
                                            ").");
    pipelineLogger().info("Loading encoder from " + encoderPath.string());
    LoadedModels models;
    models.encoder = MLModel::load(encoderPath, configuration);
    pipelineLogger().info("Loading decoder from " + decoderPath.string());
    models.decoder = MLModel::load(decoderPath, configuration);
    const auto& inputs = models.decoder->modelDescription().inputDescriptionsByName;
    // The first cache input stands for the whole set. A decoder without it cannot be fed the
    // external caches, so it is refused here rather than in the middle of a transcription.
    if (inputs.find("k_cache_0") == inputs.end())
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() + " is not cache-external (missing k_cache_0).");
    models.vocabulary = loadVocabulary(vocabDir);
    models.decoderVariant = decoderVariant;
    return models;
}

std::unordered_map<int, std::string> CoherePipeline::loadVocabulary(const fs::path& vocabDir) {
    const nlohmann::json json = nlohmann::json::parse(
        tolvek::io::readWholeFileOrThrow(vocabDir / "vocab.json", ModelFileLimits::vocabulary, "cannot read file"));
    if (!json.is_object()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    // A single value that is not a string rejects the whole file, before any entry is stored.
    for (const auto& [key, value] : json.items())
        if (!value.is_string()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    std::unordered_map<int, std::string> vocabulary;
    vocabulary.reserve(json.size());
    for (const auto& [key, value] : json.items()) {
        const auto id = Tokenizer::idFromKey(key);
        // Unlike a bad value, a key that yields no id is skipped. The range test comes before the
        // cast to int, which could otherwise turn a large id into a different one.
        if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) continue;
        vocabulary[static_cast<int>(*id)] = value.get<std::string>();
    }
    pipelineLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

int CoherePipeline::encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames) {
    // Scales mel frames to encoder positions, rounding up so that a partly filled position still
    // counts: 1000 of 3500 mel frames with 438 positions give 125.14, hence 126. The product is
    // formed in 64 bits to avoid int overflow, and melFrames must not be zero.
    const double scaled = std::ceil(static_cast<double>(static_cast<std::int64_t>(featureLength) * encoderFrames) / melFrames);
    const int valid = static_cast<int>(std::min<double>(encoderSeqLen, scaled));
    // Applied last, so the decoder has at least one position to attend to even when the length
    // scales to 0.
    return std::max(valid, 1);
}

std::pair<MLMultiArray, int> CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                                        const MLModel& encoder) {
    constexpr int rows = CohereAsrConfig::numMelBins;
    // Too few rows or frames would make the copy below read past the input. Surplus rows and
    // frames are ignored.
    if (paddedMel.size() < static_cast<std::size_t>(rows))
        throw CohereAsrError::encodingFailed("Features have " + std::to_string(paddedMel.size()) + " rows, expected " +
                                             std::to_string(rows));
    MLMultiArray features({1, rows, encoderMelFrames}, MLMultiArrayDataType::float32);
    float* storage = static_cast<float*>(features.dataPointer());
    for (int r = 0; r < rows; ++r) {
        const auto& row = paddedMel[static_cast<std::size_t>(r)];
        if (row.size() < static_cast<std::size_t>(encoderMelFrames))
            throw CohereAsrError::encodingFailed("Feature row " + std::to_string(r) + " has " + std::to_string(row.size()) +
                                                 " frames, expected " + std::to_string(encoderMelFrames));
        // Row r begins at r * encoderMelFrames, which packs the bands one after another in the
        // tensor's [1, rows, frames] order.
        std::memcpy(storage + static_cast<std::size_t>(r) * encoderMelFrames, row.data(), encoderMelFrames * sizeof(float));
    }
    MLMultiArray length({1}, MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(length.dataPointer())[0] = featureLength;
    const auto result = encoder.prediction(
        MLDictionaryFeatureProvider({{"input_features", MLFeatureValue(features)}, {"feature_length", MLFeatureValue(length)}}));
    const auto value = result->featureValue("hidden_states");
    const auto hidden = value ? value->multiArrayValue() : std::nullopt;
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    // The decoder reads it through its own strides with the width the description declares.
    std::vector<std::int64_t> minimum{0, 1, 0};
    const auto& outputs = encoder.modelDescription().outputDescriptionsByName;
    // Without a declared three-dimensional shape the minimum stays {0, 1, 0}, which asks for one
    // position and leaves the other sizes open. A declared shape replaces it, still with at least
    // one position.
    if (const auto found = outputs.find("hidden_states"); found != outputs.end() && found->second.multiArrayConstraint) {
        const auto& declared = found->second.multiArrayConstraint->shape;
        if (declared.size() == 3) minimum = {declared[0], std::max<std::int64_t>(declared[1], 1), declared[2]};
    }
    if (!outputCovers(*hidden, minimum))
        throw CohereAsrError::encodingFailed("Encoder output " + outputShapeText("hidden_states", *hidden) + "; expected at least " +
                                             tolvek::ml::shapeText(minimum));
    // Reading index 1 relies on the shape check above. The position count comes from the actual
    // output, so an encoder returning fewer than 438 positions caps the valid count.
    const int seqLen = static_cast<int>(hidden->shape()[1]);
    return {*hidden, encoderValidFrames(featureLength, seqLen, encoderMelFrames, encoderFrames)};
}

std::vector<CoherePipeline::Window> CoherePipeline::longFormWindows(std::size_t sampleCount) {
    if (sampleCount <= cohereWindowSamples) return {{0, sampleCount}};
    std::vector<Window> windows{{0, cohereWindowSamples}};
    std::size_t start = 0;
    // Adds windows until one reaches the end. For 70 s of audio they are 0-35, 30-65 and 60-70 s.
    // A further window is added only when audio remains beyond the previous one, so the last is
    // always longer than the 5 s overlap.
    while (start + cohereWindowSamples < sampleCount) {
        start += hopSamples;
        windows.push_back({start, std::min(sampleCount, start + cohereWindowSamples)});
    }
    return windows;
}

// Runs one window through all the stages. The caller must hold mutex_, because compute uses the
// shared extractor, and must pass no more than 35 s, since padOrTruncate drops the frames beyond
// encoderMelFrames.
CoherePipeline::WindowResult CoherePipeline::transcribeWindow(const std::vector<float>& samples, const LoadedModels& models,
                                                              CohereAsrConfig::Language language, int maxNewTokens,
                                                              float repetitionPenalty, int noRepeatNgram) {
    auto features = melExtractor_->compute(samples);
    // compute yields one more frame than the valid count, so a full window of 560000 samples at
    // hop 160 gives 3501 frames and is cut to 3500. Shorter audio is filled up with zeros, and
    // featureLength keeps the real count.
    auto [mel, featureLength] = CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, encoderMelFrames);
    // Reached when the samples do not fill a single hop, empty audio included. It stops the call
    // before either model runs.
    if (featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");
    WindowResult result;
    const double encoderStart = now();
    const auto [hidden, validFrames] = runEncoder(mel, featureLength, *models.encoder);
    result.encoderSeconds = now() - encoderStart;
    const double decoderStart = now();
    result.tokens = decodeCacheExternal(hidden, validFrames, language, maxNewTokens, repetitionPenalty, noRepeatNgram, *models.decoder,
                                        usesStaticSelfMask(models.decoderVariant));
    result.decoderSeconds = now() - decoderStart;
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(const std::vector<float>& audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language, int maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgram) {
    // transcribe and transcribeLong both lock and then call the shared helper. Neither may call
    // the other, because std::mutex is not recursive and a second lock on the same thread would be
    // undefined behaviour.
    const std::lock_guard lock(mutex_);
    // One window holds 35 s; anything longer is transcribed window by window rather than cut.
    return transcribeLongLocked(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(const std::vector<float>& audio, const LoadedModels& models,
                                                                   CohereAsrConfig::Language language, int maxNewTokens,
                                                                   float repetitionPenalty, int noRepeatNgram) {
    const std::lock_guard lock(mutex_);
    return transcribeLongLocked(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLongLocked(const std::vector<float>& audio, const LoadedModels& models,
                                                                         CohereAsrConfig::Language language, int maxNewTokens,
                                                                         float repetitionPenalty, int noRepeatNgram) {
    const double start = now();
    TranscriptionResult result;
    // Audio that fits one window is passed on directly, without the copy and the merge of the long
    // path.
    if (audio.size() <= cohereWindowSamples) {
        WindowResult window = transcribeWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
        result.tokenIds = std::move(window.tokens);
        result.encoderSeconds = window.encoderSeconds;
        result.decoderSeconds = window.decoderSeconds;
    } else {
        for (const Window& span : longFormWindows(audio.size())) {
            const std::vector<float> samples(audio.begin() + static_cast<std::ptrdiff_t>(span.start),
                                             audio.begin() + static_cast<std::ptrdiff_t>(span.end));
            // Each window is decoded on its own: the tokens gathered so far are not passed in, so
            // continuity between windows rests on the merge alone.
            WindowResult window = transcribeWindow(samples, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
            result.encoderSeconds += window.encoderSeconds;
            result.decoderSeconds += window.decoderSeconds;
            // The first pass merges into an empty stream. Windows must be merged in time order, as
            // each one is aligned with the end of what came before.
            result.tokenIds = mergeTokenStreams(result.tokenIds, window.tokens, seamWindowTokens, seamMinMatch);
        }
    }
    // Converted after the last merge, so tokens repeated in an overlap do not reach the text twice
    // once the merge has removed them.
    result.text = convertTokensToText(result.tokenIds, models.vocabulary);
    result.totalSeconds = now() - start;
    return result;
}

std::vector<int> CoherePipeline::mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                                   std::size_t windowTokens, std::size_t minMatch) {
    // The namespace qualifier is essential: an unqualified name would find this member first and
    // recurse without end.
    return kelvane::mergeTokenStreams(prefix, suffix, windowTokens, minMatch);
}

std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    // The length is tested first, so the fixed positions read below exist. "<0xE2>" passes and
    // gives 14 * 16 + 2 = 226.
    if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece.back() != '>') return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int high = digit(piece[3]), low = digit(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

// Builds text in token order while holding back runs of byte pieces, because one UTF-8 character
// may be spread over several tokens: the bytes E2, 82 and AC mean nothing alone but together form
// the euro sign.
std::string CoherePipeline::convertTokensToText(const std::vector<int>& tokens,
                                                const std::unordered_map<int, std::string>& vocabulary) {
    if (tokens.empty()) return "";
    std::string text, pending;
    const auto flush = [&] {
        if (pending.empty()) return;
        // ICU's conversion replaces each ill-formed sequence with U+FFFD.
        icu::UnicodeString::fromUTF8(pending).toUTF8String(text);
        pending.clear();
    };
    for (const int id : tokens) {
        // Skipped ids leave pending untouched, here and in the next test, so a control token
        // between two byte pieces does not split their character.
        if (id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        const auto found = vocabulary.find(id);
        // rfind with position 0 matches only at the start, so it is a prefix test for control
        // pieces.
        if (found == vocabulary.end() || found->second.empty() || found->second.rfind("<|", 0) == 0) continue;
        if (const auto byte = parseByteFallback(found->second)) {
            pending.push_back(static_cast<char>(*byte));
            continue;
        }
        // Waiting bytes must go out before an ordinary piece, or they would land after text that
        // follows them.
        flush();
        text += found->second;
    }
    // Writes out a byte run that ends the token list, which no later piece would flush.
    flush();
    return TranscriptText::render(std::vector<std::string_view>{text});
}

} // namespace kelvane
