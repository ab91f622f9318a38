#pragma once

#include "engine/Process/Diarization.h"
#include "engine/Process/ProcessProgress.h"
#include "speech/Diarizer/Core/DiarizationResult.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// The engine's adapter to the speech package's offline diarizer, run once on the system
// track: progress under "diarize", checked turns, label absorption and first-appearance
// names.
struct Diarizer {
    kelvane::OfflineDiarizerModels models;
    std::shared_ptr<ProcessProgress> progress;
    std::optional<std::int64_t> expectedSpeakers; // 1 through 12
    std::optional<double> clusteringThreshold;    // 0 through 1

    // The default configuration with the threshold, the speaker limit and chunk embeddings
    // on. A threshold of 0 ("never merge") becomes the smallest positive value, since the
    // configuration refuses 0 itself.
    kelvane::OfflineDiarizerConfig configuration() const;

    // 16 kHz mono samples, taken over so an hour of audio is not held twice. No speech gives
    // Diarization::empty(); diarizer failures and "Diarization returned invalid turn timings"
    // are thrown.
    Diarization diarize(std::vector<float> systemSamples) const;

    // Absorbs minor labels, then names the labels by first appearance; chunk embeddings
    // of speakers without a turn are dropped.
    static Diarization finish(const std::vector<Turn>& turns, const std::vector<kelvane::ChunkEmbedding>& chunks);
    static std::vector<ChunkVector> chunkVectors(const std::vector<kelvane::ChunkEmbedding>& chunks,
                                                 const std::map<std::string, std::string>& labels);
};

} // namespace tolvek::engine
