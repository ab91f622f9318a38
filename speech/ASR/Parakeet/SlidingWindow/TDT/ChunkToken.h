#pragma once

#include <vector>

namespace kelvane {

// A decoded token of long audio, as chunking produces it and merging consumes it.
struct ChunkToken {
    int token = 0;     // vocabulary id
    int timestamp = 0; // encoder frame of the whole source (0.08 s per frame)
    float confidence = 0;
    int duration = 0; // frames
    friend bool operator==(const ChunkToken&, const ChunkToken&) = default;
};

// A token list split into the four lists results are built from.
struct ChunkTokenColumns {
    std::vector<int> ids;
    std::vector<int> timestamps;
    std::vector<float> confidences;
    std::vector<int> durations;

    explicit ChunkTokenColumns(const std::vector<ChunkToken>& tokens) {
        for (const auto& token : tokens) {
            ids.push_back(token.token);
            timestamps.push_back(token.timestamp);
            confidences.push_back(token.confidence);
            durations.push_back(token.duration);
        }
    }
};

} // namespace kelvane
