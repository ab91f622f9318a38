#pragma once

#include "speech/Shared/Download/ModelNames.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane {

// Settings of the streaming Sortformer diarizer: chunking, FIFO and speaker-cache sizes,
// the cache compression's scores, and the model bundle they belong to.
//
// Three time scales: 16 kHz samples, mel frames every `melStride` samples (10 ms), and model
// frames every `subsamplingFactor` mel frames (0.08 s). Sizes are in model frames unless said.
// The fixed values are constants of every configuration.
struct SortformerConfig {
    static constexpr int64_t numSpeakers = 4;       // speaker slots of the model
    static constexpr int64_t preEncoderDims = 512;  // values per frame embedding
    static constexpr int64_t subsamplingFactor = 8; // mel frames per model frame
    static constexpr int64_t sampleRate = 16000;    // Hz
    static constexpr int64_t melWindow = 400;       // samples
    static constexpr int64_t melStride = 160;       // samples
    static constexpr int64_t melFeatures = 128;     // mel bands
    static constexpr int64_t maxIndex = 99999;      // "no frame" placeholder of the cache selection

    // Which published model the settings belong to; absent for a hand-made configuration.
    // Set only by the presets and the initialiser.
    std::optional<ModelNames::Sortformer::Variant> modelVariant;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    int64_t chunkLen = 6;                // new model frames per chunk
    int64_t chunkLeftContext = 1;        // model frames
    int64_t chunkRightContext = 7;       // model frames of look-ahead
    int64_t fifoLen = 40;                // FIFO capacity, model frames
    int64_t spkcacheLen = 188;           // speaker-cache capacity, model frames
    int64_t spkcacheUpdatePeriod = 31;   // least frames moved to the cache on FIFO overflow
    int64_t spkcacheSilFramesPerSpk = 3; // silence frames per speaker in a compressed cache
    bool debugMode = false;              // the whole-recording run's debug line
    float silenceThreshold = 0.2f;       // probability sum below which a frame is silence
    float predScoreThreshold = 0.25f;    // lower clamp of probabilities in the frame scores
    float scoresBoostLatest = 0.05f;     // score bonus of frames just added to the cache
    float strongBoostRate = 0.75f;       // share of a speaker's cache quota strongly boosted
    float weakBoostRate = 1.5f;          // share weakly boosted
    float minPosScoresRate = 0.5f;       // share deciding when non-positive scores are dropped

    // The `default` preset (fastV2_1's values).
    SortformerConfig();

    // Every setting given; chunkLen is raised to 1, spkcacheLen to room for every speaker's
    // silence frames plus one, and spkcacheUpdatePeriod kept within [chunkLen, fifoLen +
    // chunkLen]. Throws SortformerError::configurationError when the cache selection's flat
    // indices could reach `maxIndex`.
    SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant, ModelNames::Sortformer::ModelPrecision precision,
                     int64_t chunkLen, int64_t chunkLeftContext, int64_t chunkRightContext, int64_t fifoLen, int64_t spkcacheLen,
                     int64_t spkcacheUpdatePeriod, float silenceThreshold, int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                     float scoresBoostLatest, float strongBoostRate, float weakBoostRate, float minPosScoresRate, bool debugMode);

    static const SortformerConfig& defaultConfig();
    static const SortformerConfig& fastV2();
    static const SortformerConfig& fastV2_1();
    static const SortformerConfig& balancedV2();
    static const SortformerConfig& balancedV2_1();
    static const SortformerConfig& highContextV2();
    static const SortformerConfig& highContextV2_1();
    static const SortformerConfig& efficientV2_1();

    // Seconds per model frame, in single precision (0.08).
    float frameDurationSeconds() const;
    // Mel frames of a full chunk with both contexts (112 for the default).
    int64_t chunkMelFrames() const;
    // Mel frames of new audio per chunk (48 for the default).
    int64_t coreFrames() const;

    // Same chunk mel frames, FIFO and cache lengths.
    bool isCompatible(const SortformerConfig& other) const;

    // Throws SortformerError::configurationError when a flat index of the speaker-cache
    // selection (cache, FIFO and chunk frames plus silence frames, times the speakers) could
    // reach `maxIndex`, where a real frame would be taken for a placeholder.
    void validate() const;

    // One line naming every setting, for logs.
    std::string description() const;
};

} // namespace kelvane
