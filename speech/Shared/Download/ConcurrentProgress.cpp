/*
 * Turns byte counts from parallel transfers into one rising fraction. Live callbacks and file
 * completions update the same counters under one mutex, and both end in emitLocked, which needs
 * that mutex held.
 */
#include "speech/Shared/Download/ConcurrentProgress.h"

#include <algorithm>

namespace kelvane {

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

ByteProgressHandler ConcurrentProgress::liveBytesCallback(int fileIndex) {
    if (!reporter_.handler) return {};
    // Captures this, so the object must outlive its callbacks. written is the file's running total
    // and replaces the earlier value.
    return [this, fileIndex](std::int64_t written, std::int64_t) {
        if (totalBytes_ < 1) return;
        std::lock_guard lock(mutex_);
        state_.inFlightBytes[fileIndex] = written;
        emitLocked(state_.completedFiles);
    };
}

int ConcurrentProgress::fileCompleted(int fileIndex, std::int64_t size) {
    std::lock_guard lock(mutex_);
    // Dropped before the listed size is added, or the file would count twice.
    state_.inFlightBytes.erase(fileIndex);
    state_.completedBytes += std::max<std::int64_t>(size, 0);
    state_.completedFiles += 1;
    emitLocked(state_.completedFiles);
    return state_.completedFiles;
}

void ConcurrentProgress::emitLocked(int phaseFiles) {
    std::int64_t inFlight = 0;
    for (const auto& [index, bytes] : state_.inFlightBytes) inFlight += bytes;
    const double ratio = ProgressReporter::downloadRatio(state_.completedBytes + inFlight, totalBytes_, phaseFiles, totalFiles_);
    // If a retry lowers the value from 0.5 to 0.3, 0.5 is reported again.
    state_.maxFraction = std::max(state_.maxFraction, reporter_.downloadPhaseWeight * ratio);
    if (reporter_.handler) {
        reporter_.handler({state_.maxFraction, DownloadPhase::downloading(phaseFiles, totalFiles_)});
    }
}

} // namespace kelvane
