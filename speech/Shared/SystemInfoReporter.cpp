/*
 * Lets only the first caller on a reporter write the host description, using one flag guarded by a
 * mutex.
 */
#include "speech/Shared/SystemInfoReporter.h"

#include "speech/Shared/SystemInfo.h"

namespace kelvane {

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter* const instance = new SystemInfoReporter(); // lives as long as the process
    return *instance;
}

bool SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
    std::lock_guard lock(mutex_);
    if (didLog_) return false;
    // Set under the same lock as the test, so two threads arriving together cannot both go on to
    // log.
    didLog_ = true;
    logger.info("Host environment: " + SystemInfo::summary());
    return true;
}

bool SystemInfoReporter::didLog() {
    std::lock_guard lock(mutex_);
    return didLog_;
}

} // namespace kelvane
