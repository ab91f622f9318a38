#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// Options of `process`.
struct ProcessOptions {
    std::string directory;                        // the meeting folder exactly as written; not empty, no leading "--"
    std::optional<std::int64_t> expectedSpeakers; // 1 through 12; none: the diarizer decides
    std::optional<double> clusteringThreshold;    // the diarizer's clustering threshold, finite, 0 through 1; none: its own

    // Takes the arguments after the command word. Throws ProcessError::invalid: the message
    // of validate() for a value it refuses (a value that does not read as a number counts as
    // out of range), and its own for a duplicate or unknown option.
    static ProcessOptions parse(const std::vector<std::string>& arguments);

    // Throws ProcessError::invalid with the command line's message for the first field out
    // of range (the folder first, then the speaker count, then the threshold).
    void validate() const;
    // One line for logs.
    std::string description() const;
};

} // namespace tolvek::engine
