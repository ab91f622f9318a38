#pragma once

#include "speech/TTS/Supertonic3/Supertonic3VoiceStyle.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::testing {

// What the fixture duration predictor emits: 0.05 s per masked text position, plus 10 s
// when any id it receives is negative (so an unmapped code point that reached the model
// would show); or NaN; or 1e30.
enum class DurationVariant { perPosition, nan, huge };

inline constexpr float secondsPerPosition = 0.05f;
inline constexpr float negativeIdPenalty = 10.0f;

// The fixture's duration for a preprocessed text of `positions` code points.
float fixtureDuration(std::int64_t positions);

// Model bundles. The vector estimator returns (noisy × 0.5 + current_step / total_step × 0.1)
// × latent_mask; the vocoder repeats each latent step's channel mean 3072 times.
void writeDurationPredictor(const std::filesystem::path& bundle, DurationVariant variant = DurationVariant::perPosition);
void writeTextEncoder(const std::filesystem::path& bundle);
// bucket 0: a dynamic latent length; otherwise fixed at that length. `quantized` stores the
// weights as int8.
void writeVectorEstimator(const std::filesystem::path& bundle, std::int64_t bucket = 0, bool quantized = false);
void writeVocoder(const std::filesystem::path& bundle);

// 1000 entries: code point k maps to k % 90 + 1, except the holes (-1) at '~' and 'ß'.
std::vector<std::int64_t> fixtureIndexer();
std::string indexerJson();

// A style with the given dims whose data has planes × rows × columns of small values.
Supertonic3VoiceStyleData voiceStyleData(const std::vector<std::int64_t>& ttlDims = {1, 50, 256},
                                         const std::vector<std::int64_t>& dpDims = {1, 8, 16});
Supertonic3VoiceStyle fixtureStyle();

inline const char* ttsJsonText = R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512, "note": 1},
                                     "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";

struct RepositoryOptions {
    DurationVariant duration = DurationVariant::perPosition;
    bool withConfig = true;
    bool withVoice = true;
};

// Fills a repository folder with the three models, "VectorEstimator.mlmodelc", the int8
// dynamic variant, the three int4 buckets, "tts.json", "unicode_indexer.json" and
// "voice_styles/M1.json".
void writeRepository(const std::filesystem::path& folder, const RepositoryOptions& options = {});

void writeText(const std::filesystem::path& file, const std::string& text);

} // namespace kelvane::testing
