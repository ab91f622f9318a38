#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

// Tunable settings of model transfers.
struct DownloadConfig {
    double timeout = 1800;                // seconds a transfer may go without any byte
    std::int64_t minStallBytes = 1048576; // bytes that must arrive per stall window; below 1: no watchdog
    double stallWindow = 120;             // seconds per stall window; 0 or less: no watchdog
    int maxConcurrentFiles = 4;           // files of one folder transferred at once

    static DownloadConfig defaultConfig() { return {}; }

    std::string description() const {
        return "timeout=" + std::to_string(timeout) + "s minStallBytes=" + std::to_string(minStallBytes) +
               " stallWindow=" + std::to_string(stallWindow) + "s maxConcurrentFiles=" + std::to_string(maxConcurrentFiles);
    }
};

} // namespace kelvane
