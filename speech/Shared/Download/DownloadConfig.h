#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

// Tunable settings of model transfers.
struct DownloadConfig {
    double timeout = 1800;                // seconds a transfer may go without any byte
    std::int64_t minStallBytes = 1048576; // bytes that must arrive per stall window; below 1: no watchdog
    double stallWindow = 120;             // seconds per stall window; 0 or less: no watchdog
    int maxConcurrentFiles = 4;           // files of one folder transferred at once; below 1: one

    static DownloadConfig defaultConfig() { return {}; }

    // Throws std::invalid_argument naming the field for a timeout that is not above 0 or
    // does not fit the transfer's millisecond count, or a stall window that is not finite.
    void validate() const;
    // One line for logs.
    std::string description() const;
};

} // namespace kelvane
