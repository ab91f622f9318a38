#pragma once

#include <string>
#include <vector>

namespace tolvek::engine {

// A stretch of one speaker on the system track.
struct Turn {
    double start = 0;  // seconds from the start of the track
    double end = 0;    // seconds
    std::string label; // the diarizer's label; "SPEAKER_<n>" after the final renaming

    bool operator==(const Turn&) const = default;
};

// The speaker embedding of one analysis window and one speaker.
struct ChunkVector {
    std::string label;
    double start = 0;          // seconds
    double end = 0;            // seconds
    std::vector<float> vector; // usable only with exactly 256 finite values

    bool operator==(const ChunkVector&) const = default;
};

// The speaker structure of the system track.
struct Diarization {
    std::vector<Turn> turns;
    std::vector<ChunkVector> chunks;
    int absorbedLabels = 0; // labels folded into dominant ones

    // What the pipeline uses when diarization does not run, finds no speech or fails.
    static Diarization empty() { return {}; }
};

} // namespace tolvek::engine
