#pragma once

#include "speech/TTS/KokoroAne/KokoroAneVariant.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneResources.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelvane::testing {

// Kokoro stage bundles with the real names, inputs and outputs, small enough to run in a
// test. Each token lasts its id divided by the speed frames (so the caller picks durations
// through the ids; the boundary id 0 gives one frame after bounding); Alignment expands the
// token features by those durations with repeat_interleave, so every later length follows
// the sum of durations; Tail gives `samplesPerFrame` samples per frame.
inline constexpr int fixtureSamplesPerFrame = 600;

enum class PostAlbertKind {
    normal,
    nonFinite, // duration id × 1e20 / id: NaN for id 0, 1e20 for every other id
};

struct KokoroFixtureOptions {
    PostAlbertKind postAlbert = PostAlbertKind::normal;
    bool prosodyWithoutN = false;
    bool paddedOutputs = false;      // every output returned with rows padded (strided)
    bool flexibleShapeMarker = true; // false: bundles of the older conversion
    bool omitTail = false;
};

// The seven bundles in `folder` (created when missing).
void writeKokoroStages(const std::filesystem::path& folder, const KokoroFixtureOptions& options = {});

// "vocab.json": 30 phoneme characters with ids 1 to 30 in the order of `fixtureVocabCharacters`,
// plus members the loader must skip (a two-character name, a string value, a fractional
// value, an empty name) and one kept as a whole float ("!" → 5.0).
extern const std::vector<std::string> fixtureVocabCharacters;
void writeVocab(const std::filesystem::path& folder);

// A voice pack whose value at (row, column) is row + column / 1000 + `offset`.
std::vector<float> voicePackValues(float offset = 0.0f);
void writeVoicePack(const std::filesystem::path& file, float offset = 0.0f);

// A whole repository folder of a variant: stages, vocabulary and default voice (Mandarin:
// also the dictionary, jieba and g2pW assets in their folders).
void writeKokoroRepository(const std::filesystem::path& folder, KokoroAneVariant variant, const KokoroFixtureOptions& options = {});

// "us_lexicon_cache.json" in `folder`.
void writeEnglishLexicon(const std::filesystem::path& folder, const std::map<std::string, std::vector<std::string>>& lower,
                         const std::map<std::string, std::vector<std::string>>& caseSensitive);

// Cache operations over ready folders: models from `repository`, voices from its files,
// Mandarin assets from its "g2p" and "g2pw" folders, the English lexicon from `lexicon`
// (none: unavailable). Each call is counted in `calls` under its name when given.
KokoroAneResources folderResources(const std::filesystem::path& repository,
                                   std::optional<std::filesystem::path> lexicon = std::nullopt,
                                   std::map<std::string, int>* calls = nullptr);

// The expected frame count of a phoneme string on the normal fixture: Σ max(id, 1) over
// BOS, the known characters and EOS, at speed 1.
std::int64_t expectedFrames(const std::vector<std::int32_t>& ids);

} // namespace kelvane::testing
