#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"

#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataJson.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace kelvane {

namespace fs = std::filesystem;

namespace {

using nemotron_metadata::integerAt;
using nemotron_metadata::integersAt;

void readInteger(const nemotron_metadata::MetadataObject& object, const char* key, std::int64_t fallback, std::int64_t& field) {
    field = integerAt(object, key).value_or(fallback);
}

void readShape(const nemotron_metadata::MetadataObject& object, const char* key, const std::vector<std::int64_t>& fallback,
               std::vector<std::int64_t>& field) {
    field = integersAt(object, key).value_or(fallback);
}

[[noreturn]] void refuseField(const std::string& key, const std::string& value) {
    throw ASRError::processingFailed("Invalid metadata.json: " + key + " " + value);
}

void requireCacheShape(const std::string& key, const std::vector<std::int64_t>& shape) {
    // float32 elements: the byte count must fit as well.
    if (!nemotron_metadata::float32Bytes(shape)) refuseField(key, tolvek::ml::shapeText(shape));
}

} // namespace

NemotronStreamingConfig::NemotronStreamingConfig(const fs::path& file) {
    const auto json = nemotron_metadata::readObject(file, "Invalid metadata.json format", "Invalid metadata.json: ");

    // The fallbacks describe the 1120 ms model.
    readInteger(json, "sample_rate", 16000, sampleRate);
    readInteger(json, "mel_features", 128, melFeatures);
    readInteger(json, "chunk_mel_frames", 112, chunkMelFrames);
    // A file that gives only the new frames per chunk still describes one chunk: its length
    // (10 ms per frame) and the encoder input (9 frames of the previous chunk ahead of the new
    // ones) follow from it, or a 560 ms model would be fed the 1120 ms model's input length.
    const bool derivable = chunkMelFrames > 0 && chunkMelFrames <= (std::numeric_limits<std::int64_t>::max() - 9) / 10;
    readInteger(json, "chunk_ms", derivable ? chunkMelFrames * 10 : 1120, chunkMs);
    readInteger(json, "pre_encode_cache", 9, preEncodeCache);
    readInteger(json, "total_mel_frames", derivable ? chunkMelFrames + 9 : 121, totalMelFrames);
    readInteger(json, "vocab_size", 1024, vocabSize);
    readInteger(json, "blank_idx", 1024, blankIdx);
    readInteger(json, "encoder_dim", 1024, encoderDim);
    readInteger(json, "decoder_hidden", 640, decoderHidden);
    readInteger(json, "decoder_layers", 2, decoderLayers);
    readShape(json, "cache_channel_shape", {1, 24, 70, 1024}, cacheChannelShape);
    readShape(json, "cache_time_shape", {1, 24, 1024, 8}, cacheTimeShape);
}

void NemotronStreamingConfig::validate() const {
    // Without a new mel frame a chunk is 0 samples long and the chunk loop would never end.
    if (chunkMelFrames < 1) refuseField("chunk_mel_frames", std::to_string(chunkMelFrames));
    // The new frames are written from this position on.
    if (preEncodeCache < 0) refuseField("pre_encode_cache", std::to_string(preEncodeCache));
    if (totalMelFrames < preEncodeCache) refuseField("total_mel_frames", std::to_string(totalMelFrames));
    if (chunkMelFrames > totalMelFrames - preEncodeCache)
        refuseField("chunk_mel_frames", std::to_string(chunkMelFrames) + " (the encoder input holds " +
                                            std::to_string(totalMelFrames - preEncodeCache) + " after the pre-encode cache)");
    if (decoderLayers < 1) refuseField("decoder_layers", std::to_string(decoderLayers));
    if (decoderHidden < 1) refuseField("decoder_hidden", std::to_string(decoderHidden));
    if (melFeatures < 1) refuseField("mel_features", std::to_string(melFeatures));
    if (blankIdx < std::numeric_limits<std::int32_t>::min() || blankIdx > std::numeric_limits<std::int32_t>::max())
        refuseField("blank_idx", std::to_string(blankIdx));
    requireCacheShape("cache_channel_shape", cacheChannelShape);
    requireCacheShape("cache_time_shape", cacheTimeShape);
}

void NemotronStreamingConfig::requireUsable(std::int64_t extractorBands) const {
    validate();
    if (melFeatures != extractorBands) refuseField("mel_features", std::to_string(melFeatures));
}

std::vector<nemotron_metadata::SizedArray> NemotronStreamingConfig::sizedArrays() const {
    return nemotron_metadata::streamArrays(*this);
}

void NemotronStreamingConfig::requireTakenBy(const std::vector<const tolvek::ml::MLModel*>& models) const {
    nemotron_metadata::requireModelsTake(models, sizedArrays(), "Invalid metadata.json: ");
}

std::string NemotronStreamingConfig::description() const {
    tolvek::text::ConfigText text("NemotronStreamingConfig");
    return nemotron_metadata::describeGeometry(text, *this).str();
}

} // namespace kelvane
