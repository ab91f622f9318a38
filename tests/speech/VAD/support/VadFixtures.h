#pragma once

#include "tools/modelgen/ModelBuilder.h"

#include <filesystem>
#include <map>
#include <string>

// Small generated model bundles standing in for the voice-activity models, with arithmetic
// the tests can predict exactly.
namespace kelvane::testing {

// Silero stand-in at the real shapes: "audio_input" [1, 4160], "hidden_state" and
// "cell_state" [1, 128]. "vad_output" [1, 1] is audio_input[64] (the chunk's first sample,
// so tests write the probability they want into the audio); "new_hidden_state" is
// hidden + 1; "new_cell_state" echoes the 64 context samples, then cell[64...] + 1.
enum class SileroVariant {
    good,
    renamedOutput,    // "my_vad_output_0" instead of "vad_output"
    emptyProbability, // "vad_output" of shape [1, 0]
    withoutCellState, // no "new_cell_state"
    halfPrecision,    // every output float16
    shortHiddenState, // "new_hidden_state" holds 64 values
};
void writeSileroModel(const std::filesystem::path& bundle, SileroVariant variant = SileroVariant::good);

// The frame levels of a [1, n] waveform of samples × 32768 (n ≥ 160), as [1, n / 160, 1]:
// the mean of |waveform| / 32768 over each 160 samples.
tolvek::modelgen::Var frameLevels(tolvek::modelgen::ModelBuilder& b, const tolvek::modelgen::Var& waveform);

// FSMN preprocessor stand-in: "waveform" [1, n] (n ≥ 160) → "features" [1, n / 160, 400],
// every value of frame f the mean of |waveform| / 32768 over samples [160 f, 160 f + 160).
enum class FsmnPreprocessorVariant {
    good,
    oneFrame,        // always one frame
    tooManyFrames,   // always 3073 frames
    withoutFeatures, // the output is named "feature_frames"
};
void writeFsmnPreprocessor(const std::filesystem::path& bundle, FsmnPreprocessorVariant variant = FsmnPreprocessorVariant::good);

// FSMN scorer stand-in: "feats" [1, B, 400] for B in 512, 1024, 2048, 3072 → "scores"
// [1, B, 2], column 0 = clip(1 − feats[0, i, 0], 0, 1): audio of level L gives silence 1 − L.
enum class FsmnScorerVariant { good, withoutScores /* output named "probabilities" */ };
void writeFsmnScorer(const std::filesystem::path& bundle, FsmnScorerVariant variant = FsmnScorerVariant::good);
// The same written as a package ("<Name>.mlpackage").
void writeFsmnScorerPackage(const std::filesystem::path& package);

// Both FSMN models, compiled, into `folder`.
void writeFsmnRepository(const std::filesystem::path& folder);

// Every file of a folder by its path relative to the folder (for serving it from a hub).
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder);

} // namespace kelvane::testing
