/*
 * Builds a streaming model's configuration from its metadata file, checks it, and maps language
 * codes to prompt indices. Construction is lenient: unusable values take fallbacks and nothing is
 * compared, so validate has to pass before the sizes shape arrays or the ids reach a model. Some
 * fallbacks are computed from values read earlier, which fixes the order of the reads. The shapes
 * that follow from the configuration can then be compared with the inputs the loaded models
 * declare.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"

#include "platform/ml/MLMultiArray.h"
#include "platform/text/UnicodeText.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyText.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataJson.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace kelvane {

namespace fs = std::filesystem;
using namespace nemotron_metadata;

namespace {

// Does not return, so a check in validate can rely on the ones before it having passed.
[[noreturn]] void refuse(const std::string& key, const std::string& value) {
    throw ASRError::processingFailed("Invalid multilingual metadata.json: " + key + " " + value);
}

void requireAtLeastOne(const char* key, std::int64_t value) {
    if (value < 1) refuse(key, std::to_string(value));
}

// A shape passes when float32Bytes can give a byte count for it.
void requireShape(const char* key, const std::vector<std::int64_t>& shape) {
    if (!float32Bytes(shape)) refuse(key, tolvek::ml::shapeText(shape));
}

constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();

} // namespace

NemotronMultilingualStreamingConfig::NemotronMultilingualStreamingConfig(const fs::path& file) {
    const MetadataObject json = readObject(file, "Invalid multilingual metadata.json format", "Invalid multilingual metadata.json: ");

    // "chunk_mel_frames" first: the chunk length and the encoder input follow it.
    chunkMelFrames = integerAt(json, "chunk_mel_frames").value_or(112);
    sampleRate = integerAt(json, "sample_rate").value_or(16000);
    melFeatures = integerAt(json, "mel_features").value_or(128);
    // When the product overflows, the fixed default is used instead. A file with only
    // "chunk_mel_frames" 56 gives 560 ms here and, with the default cache of 9, an encoder input
    // of 65 frames below.
    chunkMs = integerAt(json, "chunk_ms").value_or(checkedProduct(chunkMelFrames, 10).value_or(1120));
    preEncodeCache = integerAt(json, "pre_encode_cache").value_or(9);
    // The encoder input is the cache ahead of the new frames, whatever the cache's length,
    // or its "mel_length" would disagree with the mel cache.
    totalMelFrames = integerAt(json, "total_mel_frames").value_or(checkedSum(chunkMelFrames, preEncodeCache).value_or(121));
    // Kept as an optional because the blank follows it: "vocab_size" 1000 without "blank_idx" puts
    // the blank at 1000, one past the last token.
    const auto vocab = integerAt(json, "vocab_size");
    vocabSize = vocab.value_or(13087);
    blankIdx = integerAt(json, "blank_idx").value_or(vocab.value_or(13087));
    encoderDim = integerAt(json, "encoder_dim").value_or(1024);
    decoderHidden = integerAt(json, "decoder_hidden").value_or(640);
    decoderLayers = integerAt(json, "decoder_layers").value_or(2);
    cacheChannelShape = integersAt(json, "cache_channel_shape").value_or(std::vector<std::int64_t>{1, 24, 56, 1024});
    cacheTimeShape = integersAt(json, "cache_time_shape").value_or(std::vector<std::int64_t>{1, 24, 1024, 8});
    numPrompts = integerAt(json, "num_prompts").value_or(128);
    defaultPromptId = integerAt(json, "default_prompt_id").value_or(101);
    promptDictionary = integerMapAt(json, "prompt_dictionary").value_or(std::map<std::string, std::int64_t>{{"auto", 101}});
    const auto tags = integersAt(json, "lang_tag_token_ids").value_or(std::vector<std::int64_t>{});
    // The set drops repeated ids and gives decoding a direct membership test.
    langTagTokenIds = std::set<std::int64_t>(tags.begin(), tags.end());
}

// Lookups run from the most literal key to the most general, so an exact entry wins over a
// normalised one. "PT_br" is tried as given, then as "PT-br", "pt-BR" and "pt", and only then
// falls back to the default.
std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    if (!language || language->empty()) return defaultPromptId;
    const auto lookup = [&](const std::string& key) -> std::optional<std::int64_t> {
        const auto found = promptDictionary.find(key);
        return found == promptDictionary.end() ? std::nullopt : std::optional(found->second);
    };
    if (const auto exact = lookup(*language)) return *exact;
    std::string dashed = *language;
    for (char& c : dashed)
        if (c == '_') c = '-';
    if (const auto found = lookup(dashed)) return *found;

    // At the first "-" into at most two parts, empty parts left out: a leading "-" is
    // skipped, and everything after the first one stays in the second part.
    const std::size_t start = dashed.find_first_not_of('-');
    // A code made only of separators, such as "_" or "--", has no language part to look up.
    if (start == std::string::npos) return defaultPromptId;
    // For "-de-AT-x" start is 1 and cut is 3, which gives "de" and "AT-x"; the combined key tried
    // below is then "de-AT-X".
    const std::size_t cut = dashed.find('-', start);
    const std::string first = dashed.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    const std::string second = cut == std::string::npos ? std::string() : dashed.substr(cut + 1);
    const std::string language0 = tolvek::text::unicodeLowercased(first);
    if (!second.empty())
        if (const auto found = lookup(language0 + "-" + VocabularyText::uppercased(second))) return *found;
    if (const auto found = lookup(language0)) return *found;
    return defaultPromptId;
}

// The lower bounds come first, so the later subtractions and additions work on positive values.
// The first check that fails decides which key the message names.
void NemotronMultilingualStreamingConfig::validate() const {
    requireAtLeastOne("sample_rate", sampleRate);
    requireAtLeastOne("mel_features", melFeatures);
    requireAtLeastOne("chunk_mel_frames", chunkMelFrames);
    requireAtLeastOne("chunk_ms", chunkMs);
    requireAtLeastOne("pre_encode_cache", preEncodeCache);
    requireAtLeastOne("total_mel_frames", totalMelFrames);
    requireAtLeastOne("vocab_size", vocabSize);
    requireAtLeastOne("encoder_dim", encoderDim);
    requireAtLeastOne("decoder_hidden", decoderHidden);
    requireAtLeastOne("decoder_layers", decoderLayers);
    requireAtLeastOne("num_prompts", numPrompts);
    requireShape("cache_channel_shape", cacheChannelShape);
    requireShape("cache_time_shape", cacheTimeShape);
    if (totalMelFrames < preEncodeCache)
        refuse("total_mel_frames", std::to_string(totalMelFrames) + " is below pre_encode_cache " + std::to_string(preEncodeCache));
    // Written as a subtraction because chunk plus cache could overflow, while the check above
    // keeps this difference from being negative. The defaults just fit: 121 - 9 leaves room for
    // 112.
    if (chunkMelFrames > totalMelFrames - preEncodeCache)
        refuse("chunk_mel_frames", std::to_string(chunkMelFrames) + " (the encoder input holds " +
                                       std::to_string(totalMelFrames - preEncodeCache) + " after the pre-encode cache)");

    // Every id reaches a model as an int32 input.
    if (vocabSize > int32Max) refuse("vocab_size", std::to_string(vocabSize));
    // The blank may equal vocabSize, one place past the tokens, but a language tag may not, since
    // it has to be a token of the vocabulary.
    if (blankIdx < 0 || blankIdx > vocabSize) refuse("blank_idx", std::to_string(blankIdx));
    for (const std::int64_t tag : langTagTokenIds)
        if (tag < 0 || tag >= vocabSize) refuse("lang_tag_token_ids", std::to_string(tag));
    // numPrompts has no 32-bit limit of its own, so an id is held to both bounds.
    const auto inPrompts = [&](std::int64_t id) { return id >= 0 && id < numPrompts && id <= int32Max; };
    if (!inPrompts(defaultPromptId)) refuse("default_prompt_id", std::to_string(defaultPromptId));
    for (const auto& [language, id] : promptDictionary)
        if (!inPrompts(id)) refuse("prompt_dictionary", std::to_string(id));

    // The arrays a chunk makes from these sizes.
    if (!checkedProduct(chunkMelFrames, melHop)) refuse("chunk_mel_frames", std::to_string(chunkMelFrames));
    if (!float32Bytes({melFeatures, totalMelFrames})) refuse("total_mel_frames", std::to_string(totalMelFrames));
    // The extra frame cannot overflow the sum, because chunkMelFrames times melHop was just found
    // to fit.
    if (!float32Bytes({melFeatures, chunkMelFrames + 1})) refuse("chunk_mel_frames", std::to_string(chunkMelFrames));
    if (!float32Bytes({encoderDim})) refuse("encoder_dim", std::to_string(encoderDim));
    if (!float32Bytes({decoderLayers, decoderHidden})) refuse("decoder_hidden", std::to_string(decoderHidden));
    // One score more than the vocabulary leaves room for a blank that follows it. The sum fits, as
    // vocabSize was limited to the int32 range above.
    if (!float32Bytes({vocabSize + 1})) refuse("vocab_size", std::to_string(vocabSize));
}

std::vector<nemotron_metadata::SizedArray> NemotronMultilingualStreamingConfig::sizedArrays() const {
    // Starts from the arrays the configuration's geometry gives and adds the joint's input. The
    // last list of that entry names the metadata key behind a dimension, with nullptr for the
    // fixed sizes of 1.
    auto arrays = nemotron_metadata::streamArrays(*this);
    // The encoder step the joint takes, one frame wide.
    arrays.push_back({"encoder", {1, encoderDim, 1}, {nullptr, "encoder_dim", nullptr}});
    return arrays;
}

// Passes the same prefix that refuse uses, so a mismatch with a model reads like a failed check in
// validate.
void NemotronMultilingualStreamingConfig::requireTakenBy(const std::vector<const tolvek::ml::MLModel*>& models) const {
    nemotron_metadata::requireModelsTake(models, sizedArrays(), "Invalid multilingual metadata.json: ");
}

std::string NemotronMultilingualStreamingConfig::description() const {
    // The singular is used for exactly one, so an empty table reads "0 entries".
    const auto entries = [](std::size_t count) { return std::to_string(count) + (count == 1 ? " entry" : " entries"); };
    tolvek::text::ConfigText text("NemotronMultilingualStreamingConfig");
    return describeGeometry(text, *this)
        .field("numPrompts", numPrompts)
        .field("defaultPromptId", defaultPromptId)
        .text("promptDictionary", entries(promptDictionary.size()))
        .text("langTagTokenIds", entries(langTagTokenIds.size()))
        .str();
}

} // namespace kelvane
