#pragma once

#include "speech/Shared/AppLogger.h"

#include <mutex>

namespace kelvane {

// Writes the host description to the log once per process, however many model loaders
// start at the same moment.
class SystemInfoReporter {
public:
    SystemInfoReporter() = default;
    static SystemInfoReporter& shared();

    // Writes "Host environment: " + the host description at info level the first time;
    // returns whether this call wrote it.
    bool logIfNeeded(const AppLogger& logger);
    bool didLog();

private:
    std::mutex mutex_;
    bool didLog_ = false;
};

} // namespace kelvane
