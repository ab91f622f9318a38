#pragma once

// Small CTC model folders for tests and benchmarks, with the real feature names and a
// vocabulary of 33 classes (blank 32) whose answers a test can compute by hand.
//
//   MelSpectrogram  "audio" [1, 240000] f32 (or f16, or [240000]), "audio_length" [1] i32
//                   -> "melspectrogram_features" [1, 4, 188]: feature f of frame t is
//                   sample t x 1280 + f x 320 (0 past the window); "mel_length" [1] i32 =
//                   ceil(audio_length / 1280) unless left out
//   AudioEncoder    "melspectrogram_features" [1, 4, 188], "mel_length" [1] i32,
//                   "input_1" [1, 1, 1, 1] f16 -> "ctc_head_raw_output" [1, 188, 33] =
//                   features x weights^T + biases (or, as options say, in f16, with padded
//                   rows, as [1, 33, 1, 188], or only "ctc_head_output" holding the softmax
//                   or the log-softmax of those scores)
//   vocab.json      ids 0...31 (blank 32 = the count)
//   tokenizer.json  BPE over "▁", a-z and a few merges (see tokenizerJson)
#include "platform/ml/MLModel.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelvane::ctcfixture {

inline constexpr int windowSamples = 240000;
inline constexpr int blockSamples = 1280;
inline constexpr int windowFrames = 188;
inline constexpr int featuresPerFrame = 4;
inline constexpr int featureSpacing = 320;
inline constexpr int classes = 33;
inline constexpr int blankId = 32;

struct MelOptions {
    bool halfAudio = false;      // "audio" as float16
    bool flatAudio = false;      // "audio" as [240000]
    bool melLengthOutput = true; // "mel_length" among the outputs
};

struct EncoderOptions {
    enum class Head { rawScores, probabilities, logProbabilities };
    Head head = Head::rawScores; // probabilities and log-probabilities come as "ctc_head_output"
    bool half = false;           // the head in float16
    bool paddedRows = false;     // rows padded to 16 elements
    bool classMajor = false;     // [1, V, 1, T]
};

// The encoder's linear head: weights [33 x 4] (row-major) and biases [33].
const std::vector<float>& weights();
const std::vector<float>& biases();

// The raw scores the models give for one window (its first `count` samples, zero after):
// 188 rows of 33. `halfAudio` rounds the samples as a float16 "audio" input does.
std::vector<std::vector<float>> windowScores(const float* samples, std::size_t count, bool halfAudio = false);

void writeMelSpectrogram(const std::filesystem::path& bundle, const MelOptions& options = {});
void writeAudioEncoder(const std::filesystem::path& bundle, const EncoderOptions& options = {});
// The same programs written as packages (Manifest.json and Data/...).
void writeMelSpectrogramPackage(const std::filesystem::path& package);
void writeAudioEncoderPackage(const std::filesystem::path& package);

// Token texts of ids 0...31: "<unk>", "▁", "a"..."z", "▁k", "el", "▁kel", "van".
const std::vector<std::string>& tokens();
std::string vocabularyJson();
std::string tokenizerJson();

// Both bundles, "vocab.json" and "tokenizer.json" in `folder` (created).
void writeModelFolder(const std::filesystem::path& folder, const MelOptions& mel = {}, const EncoderOptions& encoder = {});

// Every file below a folder, by its relative path (for serving a folder from a fake hub).
std::vector<std::pair<std::string, std::string>> filesBelow(const std::filesystem::path& folder);

// Scripted models, for outputs no bundle gives.
tolvek::ml::MLFeatureDescription arrayFeature(const std::string& name, tolvek::ml::MLMultiArrayDataType type,
                                              std::vector<std::int64_t> shape);
tolvek::ml::MLModelDescription describe(const std::vector<tolvek::ml::MLFeatureDescription>& inputs);

// CTC models over a fixed matrix of raw scores ([frames][33]): the mel model gives zero
// features of [1, 4, frames], the encoder always answers with the scores as
// "ctc_head_raw_output" [1, frames, 33]. The vocabulary is the fixture's (32 entries).
CtcModels scriptedModels(const std::vector<std::vector<float>>& rawScores);
CtcVocabulary vocabulary();

} // namespace kelvane::ctcfixture
