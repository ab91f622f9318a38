/*
 * Converts file, byte and model counts into one fraction between 0 and 1 for a whole model job and
 * hands it, with a phase, to the handler. Listing reports 0, downloading scales its ratio by the
 * phase weight, and compiling climbs from 0.5 to 1. Nothing is remembered between calls, so the
 * fraction rises only if callers report in that order.
 */
#include "speech/Shared/Download/ProgressReporter.h"

#include <algorithm>

namespace kelvane {

double ProgressReporter::downloadRatio(std::int64_t completedBytes, std::int64_t totalBytes, int completedFiles, int totalFiles) {
    double ratio;
    // No files means nothing is left to fetch, so the phase counts as complete; this also keeps
    // the next branch from dividing by zero.
    if (totalFiles < 1) {
        ratio = 1.0;
    } else if (totalBytes < 1) {
        // Without a byte total, progress moves in whole files: 3 of 4 gives 0.75.
        ratio = static_cast<double>(completedFiles) / static_cast<double>(totalFiles);
    } else {
        ratio = static_cast<double>(completedBytes) / static_cast<double>(totalBytes);
    }
    return std::min(ratio, 1.0);
}

void ProgressReporter::reportListing() const {
    if (handler) handler({0.0, DownloadPhase::listing()});
}

void ProgressReporter::reportDownloading(std::int64_t completedBytes, std::int64_t totalBytes, int completedFiles,
                                         int totalFiles) const {
    if (!handler) return;
    handler({downloadPhaseWeight * downloadRatio(completedBytes, totalBytes, completedFiles, totalFiles),
             DownloadPhase::downloading(completedFiles, totalFiles)});
}

ByteProgressHandler ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                                        int totalFiles) const {
    if (!handler) return {};
    // The lambda copies the handler and weight instead of capturing this, so it stays usable after
    // the reporter is gone.
    return [handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex, totalFiles](std::int64_t written,
                                                                                                           std::int64_t) {
        if (totalBytes < 1) return;
        const std::int64_t bytes = baseBytes + written;
        // With 300 earlier bytes, 100 written and 800 in total, the ratio is 0.5, reported as 0.25
        // at weight 0.5.
        const double ratio = totalFiles < 1 ? 1.0 : std::min(static_cast<double>(bytes) / static_cast<double>(totalBytes), 1.0);
        handler({weight * ratio, DownloadPhase::downloading(fileIndex, totalFiles)});
    };
}

void ProgressReporter::reportCompiling(int modelIndex, int modelCount, const std::string& modelName) const {
    if (!handler) return;
    // Index 1 of 4 models gives 0.25, reported as 0.625; a zero count stays at 0.5.
    const double share = modelCount > 0 ? static_cast<double>(modelIndex) / static_cast<double>(modelCount) : 0.0;
    handler({0.5 + 0.5 * share, DownloadPhase::compiling(modelName)});
}

void ProgressReporter::reportCompilingFinished() const {
    if (handler) handler({1.0, DownloadPhase::compiling("")});
}

} // namespace kelvane
