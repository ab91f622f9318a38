#pragma once

#include "speech/Shared/Download/DownloadProgress.h"

#include <cstdint>

namespace kelvane {

// Turns bytes, files and models into fractions of one model job. The downloading phase
// fills 0...downloadPhaseWeight (0.5 when compiling follows, 1.0 otherwise), compiling
// fills the rest. Reports nothing without a handler; never blocks or throws.
struct ProgressReporter {
    DownloadProgressHandler handler;
    double downloadPhaseWeight = 0.5;

    void reportListing() const;
    void reportDownloading(std::int64_t completedBytes, std::int64_t totalBytes, int completedFiles, int totalFiles) const;
    // A byte callback for one of several files transferred one after another: `baseBytes`
    // is the listed size of the earlier files, `fileIndex` their number. Empty without a
    // handler.
    ByteProgressHandler liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex, int totalFiles) const;
    void reportCompiling(int modelIndex, int modelCount, const std::string& modelName) const;
    void reportCompilingFinished() const;

    // Completed share of the downloading phase (before weighting), capped at 1.
    static double downloadRatio(std::int64_t completedBytes, std::int64_t totalBytes, int completedFiles, int totalFiles);
};

} // namespace kelvane
