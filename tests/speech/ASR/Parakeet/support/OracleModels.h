#pragma once

// "Oracle" Parakeet model sets for tests and benchmarks: bundles with the real feature
// names, shapes and element types of each recognizer version whose answers are driven by
// the audio, so transcripts, durations and timings are known in advance.
//
// Audio coding: the audio is 1280-sample blocks (one encoder frame each) of a constant
// level. A token block has the level (id x 5 + duration bin) / 131072; the joint emits that
// token with that duration bin, unless it is the token the prediction network was last fed
// (then blank). A negative level is speech without a token (blank), zero is silence.
//
//   Preprocessor  "audio_signal" [1, 240000] f32, "audio_length" [1] i32
//                 -> "mel" [1, 1, 188] f32 (the middle sample of each block), "mel_length" [1] i32
//                 (fused tdtCtc110m: -> "encoder" [1, 512, 188], "encoder_length" [1] i32)
//   Encoder       "mel" + "audio_length" (v3: taken from the preprocessor's input) or
//                 "mel_length" -> "encoder" [1, 1024, 188] (or [1, 188, 1024]), level in
//                 channel 0; "encoder_length" [1] i32 = ceil(length / 1280)
//   Decoder       "targets" [1, 1] i32, "target_length" [1] i32, "h_in"/"c_in" [L, 1, 640]
//                 -> "decoder" [1, 640, 1] (or [1, 1, 640]) holding the target id in
//                 element 0; "h_out" = h_in + 1, "c_out" = c_in + 0.5
//   Joint         "encoder_step" [1, H, 1], "decoder_step" [1, 640, 1] -> "token_id",
//                 "duration" [1, 1, 1] i32, "token_prob" [1, 1, 1] f32 (0.5 + 0.1 x bin for
//                 a token, 0.97 for a blank); v3 also "top_k_ids" [token, token + 1] and
//                 "top_k_logits" [2, 1].
#include "speech/ASR/Parakeet/AsrModels.h"
#include "speech/ASR/Parakeet/TokenVocabulary.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::oracle {

inline constexpr double codeScale = 131072.0;
inline constexpr int durationBins = 5;
inline constexpr int blockSamples = 1280;
inline constexpr float speechLevel = -0.05f; // speech without a token

// One piece of a script: a token (its block, then span - 1 blocks of tokenless speech) or a
// pause of silent blocks (id 0).
struct Item {
    int id = 0;
    int durationBin = 0;
    int span = 1; // blocks
};
inline Item pause(int blocks) { return {0, 0, blocks}; }

float tokenLevel(int id, int durationBin);
std::vector<float> render(const std::vector<Item>& script);

// What the recognizer should return for a script rendered from sample 0.
struct Expectation {
    std::vector<int> ids;
    std::vector<int> frames;
    std::vector<int> durations;
    std::vector<float> confidences;
};
Expectation expect(const std::vector<Item>& script);

// The vocabulary of a version's set: `blankId` pieces, word starts ("▁" + syllables) from
// 200, continuations from the middle; v3 adds "." 7883, "," 7952, "?" 7948, "▁the" 8001,
// "▁The" 8002 and the Cyrillic "▁при" 8003.
TokenVocabulary vocabulary(AsrModelVersion version);
int firstWordStart();
int firstContinuation(AsrModelVersion version);

// A script of distinct words (1 to 3 tokens each, durations 0 to 4) lasting about
// `seconds`, without ever repeating a token id, plus an occasional short pause.
std::vector<Item> wordScript(double seconds, AsrModelVersion version, unsigned seed);

struct SetOptions {
    AsrModelVersion version = AsrModelVersion::v3;
    ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8;
    bool timeMajorEncoder = false; // "encoder" as [1, T, H]
    bool timeMajorDecoder = false; // "decoder" as [1, 1, 640]
    bool objectVocabulary = false; // the vocabulary file as {"id": piece}
};

// Writes the version's bundles and vocabulary file into `folder` (the version folder).
void writeModelSet(const std::filesystem::path& folder, const SetOptions& options = {});
// The bundles alone, for a fake hub or a benchmark that swaps one of them.
void writePreprocessor(const std::filesystem::path& bundle, AsrModelVersion version);
void writeEncoder(const std::filesystem::path& bundle, AsrModelVersion version, bool timeMajor);
void writeDecoder(const std::filesystem::path& bundle, int layers, bool timeMajor);
// `magnitudes`: the joint reads the level's magnitude, so any encoder (a random benchmark
// one) drives tokens at almost every frame.
void writeJoint(const std::filesystem::path& bundle, AsrModelVersion version, bool magnitudes = false);
std::string vocabularyJson(AsrModelVersion version, bool objectForm);

// The v3 set with a front end and an encoder of the real model's size: 1501 frames of 128
// values per window (the first 128 samples of every 160-sample hop stand in for mel bins),
// the generated conformer encoder of `layers` layers (24, width 1024, int8 weights, as the
// real one), and the joint reading magnitudes, so tokens fall at about every other frame.
void writeRealSizeModelSet(const std::filesystem::path& folder, int layers = 24);

} // namespace kelvane::oracle
