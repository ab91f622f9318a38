#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

// Settings of the package's online chunked diarizer. A plain value; the manager checks it
// with validate() before a run walks the audio.
struct DiarizerConfig {
    float clusteringThreshold = 0.7f;        // cosine distance; speakers match below 1.2x and update at 0.8x of it
    float minSpeechDuration = 1.0f;          // seconds: shortest kept turn, and what a new speaker needs
    float minEmbeddingUpdateDuration = 2.0f; // seconds of speech before a speaker's embedding is updated
    float minSilenceGap = 0.5f;              // seconds; carried, read by no stage
    int64_t numClusters = -1;                // speakers expected; -1: as many as are found; carried, read by no stage
    float minActiveFramesCount = 10.0f;      // frames a local speaker needs in a chunk to be embedded
    bool debugMode = false;                  // results carry the speaker database and the stage timings
    float chunkDuration = 10.0f;             // seconds per chunk, rounded to whole seconds
    float chunkOverlap = 0.0f;               // seconds shared by neighbouring chunks, rounded to whole seconds

    static const DiarizerConfig& defaultConfig();

    // The chunk and its overlap rounded to whole seconds (halves away from zero), as the
    // chunks are cut; meaningful once validate() has passed.
    int64_t chunkSeconds() const;
    int64_t overlapSeconds() const;

    // The only rate the online diarizer's models and frame times are made for.
    static constexpr int64_t requiredSampleRate = 16000; // Hz

    // Throws DiarizerError::processingFailed when the chunking cannot walk audio of that
    // rate: a rate other than 16 kHz, a chunk or overlap that is no finite number of
    // seconds, a step (chunk minus overlap, in whole seconds) that is not positive, or a
    // negative overlap (a step longer than a chunk, skipping the audio in between).
    void validate(int64_t sampleRate = requiredSampleRate) const;
    // One line for logs.
    std::string description() const;
};

} // namespace kelvane
