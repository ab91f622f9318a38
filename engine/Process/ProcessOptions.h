#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// Options of `process`.
struct ProcessOptions {
    std::string directory;                        // the meeting folder exactly as written
    std::optional<std::int64_t> expectedSpeakers; // 1 through 12
    std::optional<double> clusteringThreshold;    // finite, 0 through 1

    // Takes the arguments after the command word. Throws ProcessError::invalid.
    static ProcessOptions parse(const std::vector<std::string>& arguments);
};

} // namespace tolvek::engine
