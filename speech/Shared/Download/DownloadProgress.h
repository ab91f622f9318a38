#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelvane {

// Which step of a model job is running.
struct DownloadPhase {
    enum class Kind { listing, downloading, compiling };
    Kind kind = Kind::listing;
    int completedFiles = 0; // downloading
    int totalFiles = 0;     // downloading
    std::string modelName;  // compiling; empty when every model is done

    static DownloadPhase listing() { return {}; }
    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }

    friend bool operator==(const DownloadPhase&, const DownloadPhase&) = default;
};

struct DownloadProgress {
    double fractionCompleted = 0; // share of the whole job, 0...1
    DownloadPhase phase;
};

// Progress callbacks may run on any thread and must return quickly.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

// Bytes of one file: (written so far, expected total or -1).
using ByteProgressHandler = std::function<void(std::int64_t written, std::int64_t expected)>;

} // namespace kelvane
