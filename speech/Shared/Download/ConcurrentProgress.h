#pragma once

#include "speech/Shared/Download/ProgressReporter.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace kelvane {

// Byte accounting for the files of one folder transferred in parallel. Shared by the
// transfer tasks; reports go to the handler one at a time, under the lock, and never go
// backwards (a retried file restarting from 0, or a file finishing smaller than its
// in-flight count, cannot lower the bar). The handler must not call back into this object.
class ConcurrentProgress {
public:
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles);
    ConcurrentProgress(const ConcurrentProgress&) = delete;
    ConcurrentProgress& operator=(const ConcurrentProgress&) = delete;

    // Empty without a handler.
    ByteProgressHandler liveBytesCallback(int fileIndex);
    // Records a finished file with its listed size; returns the number of finished files.
    int fileCompleted(int fileIndex, std::int64_t size);

    std::int64_t totalBytes() const { return totalBytes_; }
    int totalFiles() const { return totalFiles_; }

private:
    struct Counters {
        std::map<int, std::int64_t> inFlightBytes;
        std::int64_t completedBytes = 0;
        int completedFiles = 0;
        double maxFraction = 0.0;
    };
    void emitLocked(int phaseFiles);

    std::mutex mutex_;
    Counters state_;
    ProgressReporter reporter_;
    std::int64_t totalBytes_;
    int totalFiles_;
};

} // namespace kelvane
