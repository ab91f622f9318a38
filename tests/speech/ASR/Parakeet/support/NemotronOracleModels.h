#pragma once

// "Oracle" model sets of the English Nemotron streaming recognizer for tests and benchmarks:
// bundles with the real feature names and element types, whose answers are driven by the
// audio, so transcripts and token timings are known in advance. The audio coding, the
// joint's token table and the vocabulary are the end-of-utterance oracle's (80 ms tones, one
// code per slot), with the end-of-utterance and blank answers both turned into this model's
// blank, 1024. The double code never answers blank, so a frame of it meets the cap of 10
// tokens.
//
// With G = the geometry below and slots = chunkMelFrames / 8 (80 ms per slot):
//   encoder/encoder_int8  "mel" [1, G.melFeatures, >= G.totalMelFrames] (frames flexible),
//                         "mel_length" [1] i32, "cache_channel" G.cacheChannelShape,
//                         "cache_time" G.cacheTimeShape, "cache_len" [1] i32
//                         -> "encoded" [1, G.encoderDim, slots]: channel 0 of frame s holds
//                            the loudest band of mel input frame preEncodeCache + 8 s + 4 (the
//                            middle of slot s), channel 1 holds 1, the rest 0 (all 0 for the
//                            all-zero encoder); "cache_channel_out" = "cache_channel" + 1,
//                            "cache_time_out" = "cache_time" + 1, "cache_len_out" = "cache_len" + 1
//   decoder               "token" [1, 1] i32, "token_length" [1] i32, "h_in"/"c_in"
//                         [G.decoderLayers, 1, G.decoderHidden] -> "decoder_out"
//                         [1, G.decoderHidden, 1] (token in element 0), "h_out" = the token
//                         everywhere, "c_out" = c_in + 1
//   joint                 "encoder" [1, G.encoderDim, 1], "decoder" [1, G.decoderHidden, 1]
//                         -> "logits" [1, 1, 1, 1025] = -|id - table[code][token]|
//   decoder_joint         the decoder's inputs and "encoder" -> "logits", "h_out", "c_out"
//   tokenizer.json, metadata.json (G)
#include "speech/ASR/Parakeet/ASRResult.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::nemotron_oracle {

inline constexpr int blankToken = 1024;
inline constexpr int logitCount = 1025;
inline constexpr double frameSeconds = 0.08;

struct Geometry {
    int melFeatures = 128;
    int chunkMelFrames = 56;
    int preEncodeCache = 9;
    int totalMelFrames = 65;
    int chunkMs = 560;
    std::vector<std::int64_t> cacheChannelShape{1, 2, 3, 4};
    std::vector<std::int64_t> cacheTimeShape{1, 2, 4, 2};
    int encoderDim = 8;
    int decoderHidden = 16;
    int decoderLayers = 2;

    int slotsPerChunk() const { return chunkMelFrames / 8; }
    int chunkSamples() const { return chunkMelFrames * 160; }
};
// The 560 ms geometry with small caches and states.
Geometry small();
// The 560 ms geometry at the real model's shapes: caches [1, 24, 70, 1024] and
// [1, 24, 1024, 8], encoder width 1024, decoder state [2, 1, 640].
Geometry real();

// table[code * 1027 + last]: the end-of-utterance oracle's table with blank 1024.
std::vector<std::int32_t> jointTable();

// What the recognizer should report for a script decoded in `chunks` chunks from frame
// `firstFrame` of the stream on, starting after token `lastToken`.
struct Expectation {
    std::vector<int> ids;
    std::vector<TokenTiming> timings;
    std::string transcript;
    int lastToken = blankToken;
};
Expectation expect(const std::vector<int>& codes, const Geometry& geometry, int chunks, std::int64_t firstFrame = 0,
                   int lastToken = blankToken);

struct SetOptions {
    bool fused = true;        // also write decoder_joint.mlmodelc
    bool metadata = true;     // also write metadata.json
    bool zeroEncoder = false; // an encoder whose every output value is 0
};
// Writes the bundles, tokenizer.json and metadata.json into `folder`.
void writeModelSet(const std::filesystem::path& folder, const Geometry& geometry, const SetOptions& options = {});
std::string metadataJson(const Geometry& geometry);

} // namespace kelvane::nemotron_oracle
