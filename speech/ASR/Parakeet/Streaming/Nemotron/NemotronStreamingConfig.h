#pragma once

#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronModelBounds.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane {

// Geometry of a Nemotron streaming model, from its folder's "metadata.json".
//
// The no-argument values describe the 2240 ms model (224 new mel frames, 233 encoder input
// frames); the reader's fallback for a missing key describes the 1120 ms model (112 and
// 121). Both sets are deliberate: a folder without the file keeps the first, a file lacking
// keys gets the second.
struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;                              // Hz; carried
    std::int64_t melFeatures = 128;                               // mel bands per frame
    std::int64_t chunkMelFrames = 224;                            // new mel frames per chunk
    std::int64_t chunkMs = 2240;                                  // milliseconds; for the logs and the chunk length shown
    std::int64_t preEncodeCache = 9;                              // mel frames of the previous chunk ahead of the new ones
    std::int64_t totalMelFrames = 233;                            // mel frames of one encoder input
    std::int64_t vocabSize = 1024;                                // carried
    std::int64_t blankIdx = 1024;                                 // also the prediction network's start token
    std::int64_t encoderDim = 1024;                               // carried
    std::int64_t decoderHidden = 640;                             // prediction network state width
    std::int64_t decoderLayers = 2;                               // prediction network layers
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024}; // float32 attention cache
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};     // float32 convolution cache

    static constexpr std::int64_t melHop = 160; // samples per mel frame

    NemotronStreamingConfig() = default;
    // Reads "metadata.json". A read error (std::filesystem::filesystem_error) and a parse
    // error (nlohmann::json::parse_error) are thrown as they are; a top level that is not an
    // object throws ASRError::processingFailed("Invalid metadata.json format"). Each known key
    // whose value is an integral number (an array of them for the shapes) is taken, "56.0"
    // included; a missing key or any other value ("56.5", "1024" as a string) takes the
    // key's fallback. Unknown keys are ignored, and the values are not checked against
    // each other here (see validate and requireUsable).
    explicit NemotronStreamingConfig(const std::filesystem::path& file);

    // chunkMelFrames x 160.
    std::int64_t chunkSamples() const { return chunkMelFrames * melHop; }

    // Refuses a geometry no chunk can be processed with, throwing
    // ASRError::processingFailed("Invalid metadata.json: <key> <value>"): fewer than one new
    // mel frame per chunk, or more than the encoder input holds after the pre-encode cache
    // (the rest of each chunk's audio would never reach the encoder), a negative pre-encode
    // cache, an encoder input shorter than the pre-encode cache, mel bands or decoder sizes
    // below 1, a blank id outside 32 bits, or a cache shape that is empty, holds a dimension
    // below 1 or whose byte size overflows 64 bits.
    void validate() const;
    // validate(), and mel bands equal to `extractorBands` (refused as "mel_features").
    void requireUsable(std::int64_t extractorBands) const;
    // The arrays a stream makes from this geometry (the encoder's mel input and caches, the
    // decoder state, one chunk's audio), with the model inputs they are fed to: for
    // nemotron_metadata::requireModelsTake.
    std::vector<nemotron_metadata::SizedArray> sizedArrays() const;
    // requireModelsTake for the given models (null ones are skipped), refusing with
    // "Invalid metadata.json: <key> <value> (<why>)".
    void requireTakenBy(const std::vector<const tolvek::ml::MLModel*>& models) const;
    // One line for logs.
    std::string description() const;

    friend bool operator==(const NemotronStreamingConfig&, const NemotronStreamingConfig&) = default;
};

} // namespace kelvane
