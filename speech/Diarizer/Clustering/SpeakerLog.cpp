/*
 * Passes a message to the logger method for its level, then to the process-wide watcher if one is
 * installed. The mutex guards the stored watcher, not the logger call or the watcher's own run.
 */
#include "speech/Diarizer/Clustering/SpeakerLog.h"

#include <mutex>

namespace kelvane {

namespace {

std::mutex& watcherMutex() {
    static std::mutex mutex;
    return mutex;
}

SpeakerLogWatcher& watcherStorage() {
    static SpeakerLogWatcher watcher;
    return watcher;
}

} // namespace

void setSpeakerLogWatcher(SpeakerLogWatcher watcher) {
    std::lock_guard lock(watcherMutex());
    watcherStorage() = std::move(watcher);
}

void speakerLog(const AppLogger& logger, AppLogger::Level level, std::string_view message) {
    switch (level) {
    case AppLogger::Level::debug: logger.debug(message); break;
    case AppLogger::Level::info: logger.info(message); break;
    case AppLogger::Level::notice: logger.notice(message); break;
    case AppLogger::Level::warning: logger.warning(message); break;
    case AppLogger::Level::error: logger.error(message); break;
    case AppLogger::Level::fault: logger.fault(message); break;
    }
    // Called outside the lock, so a slow watcher never holds up another thread's install.
    SpeakerLogWatcher watcher;
    {
        // The copy keeps the callable alive for this call if another thread replaces it meanwhile,
        // so a watcher can still run once just after its removal.
        std::lock_guard lock(watcherMutex());
        watcher = watcherStorage();
    }
    if (watcher) watcher(level, logger.category(), message);
}

} // namespace kelvane
