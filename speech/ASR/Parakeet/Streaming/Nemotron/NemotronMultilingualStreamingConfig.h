#pragma once

#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronModelBounds.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvane {

// Geometry and language tables of a multilingual Nemotron streaming model, from its
// folder's "metadata.json". The encoder is conditioned on a prompt index chosen by language
// (promptId); the vocabulary holds one token per language tag ("<de>", "<en>", ...), listed
// in langTagTokenIds, which decoding keeps out of the text.
struct NemotronMultilingualStreamingConfig {
    std::int64_t sampleRate = 16000;                                     // Hz; carried
    std::int64_t melFeatures = 128;                                      // mel bands per frame
    std::int64_t chunkMelFrames = 112;                                   // new mel frames per chunk
    std::int64_t chunkMs = 1120;                                         // milliseconds; for the load log line
    std::int64_t preEncodeCache = 9;                                     // mel frames of the previous chunk ahead of the new ones
    std::int64_t totalMelFrames = 121;                                   // mel frames of one encoder input ("mel_length")
    std::int64_t vocabSize = 13087;                                      // tokens of the vocabulary; the blank may follow them
    std::int64_t blankIdx = 13087;                                       // also the prediction network's start token
    std::int64_t encoderDim = 1024;                                      // width of one "encoded" frame
    std::int64_t decoderHidden = 640;                                    // prediction network state width
    std::int64_t decoderLayers = 2;                                      // prediction network layers
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};        // float32 attention cache
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};            // float32 convolution cache
    std::int64_t numPrompts = 128;                                       // prompt slots of the encoder
    std::int64_t defaultPromptId = 101;                                  // for no language or an unknown one
    std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}}; // language code -> prompt index
    std::set<std::int64_t> langTagTokenIds;                              // token ids of "<de>", "<en>", ...

    static constexpr std::int64_t melHop = 160; // samples per mel frame at 16 kHz

    NemotronMultilingualStreamingConfig() = default;
    // Reads "metadata.json". A read error (std::filesystem::filesystem_error) and a parse
    // error (nlohmann::json::parse_error) are thrown as they are; a top level that is not an
    // object throws ASRError::processingFailed("Invalid multilingual metadata.json format").
    // A known key takes its value when that is an integral number ("56.0" included; an array
    // of them for the shapes and "lang_tag_token_ids", an object of them for
    // "prompt_dictionary"); a missing key or any other value takes the fallback, silently.
    // Without "chunk_ms" and "total_mel_frames" the chunk's length and the encoder input
    // follow "chunk_mel_frames": 10 ms per frame, and the pre-encode cache ahead of the new
    // frames. "blank_idx" falls back to "vocab_size". Nothing is checked against anything
    // else here: validate() does that when a recognizer takes the configuration.
    explicit NemotronMultilingualStreamingConfig(const std::filesystem::path& file);

    // chunkMelFrames x 160.
    std::int64_t chunkSamples() const { return chunkMelFrames * melHop; }

    // The prompt index for a language code: the code as given, then with "_" as "-", then
    // "xx-YY" (first part lower-cased, second upper-cased), then the first part lower-cased;
    // defaultPromptId for no code, an empty one or one not found. Never fails.
    std::int64_t promptId(const std::optional<std::string>& language) const;

    // Refuses a configuration the recognizer cannot run with, throwing
    // ASRError::processingFailed("Invalid multilingual metadata.json: <key> <value>"): a
    // size or shape dimension below 1, an encoder input shorter than the pre-encode cache,
    // more new mel frames per chunk than the encoder input holds after that cache,
    // a prompt index outside [0, numPrompts), a language-tag id outside [0, vocabSize), a
    // blank outside [0, vocabSize], token or prompt ids beyond 32 bits (the models take
    // them as int32), or a sample, element or byte count that leaves 64 bits.
    void validate() const;
    // The arrays a stream makes from this configuration (the encoder's mel input and caches,
    // the decoder state, the encoder step fed to the joint, one chunk's audio), with the model
    // inputs they are fed to: for nemotron_metadata::requireModelsTake.
    std::vector<nemotron_metadata::SizedArray> sizedArrays() const;
    // requireModelsTake for the given models (null ones are skipped), refusing with
    // "Invalid multilingual metadata.json: <key> <value> (<why>)".
    void requireTakenBy(const std::vector<const tolvek::ml::MLModel*>& models) const;
    // One line for logs; the prompt dictionary and the language tags as their sizes.
    std::string description() const;

    friend bool operator==(const NemotronMultilingualStreamingConfig&, const NemotronMultilingualStreamingConfig&) = default;
};

} // namespace kelvane
