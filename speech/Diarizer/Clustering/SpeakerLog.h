#pragma once

#include "speech/Shared/AppLogger.h"

#include <functional>
#include <string_view>

namespace kelvane {

// Every line the speaker database logs goes through here on its way to its logger. The
// logger keeps info and debug lines to itself (only warnings and above reach standard error
// and the system log), so a watcher installed here is the one place where a caller or a
// test sees the lines of every level, with the logger's category.
void speakerLog(const AppLogger& logger, AppLogger::Level level, std::string_view message);

using SpeakerLogWatcher = std::function<void(AppLogger::Level level, std::string_view category, std::string_view message)>;

// Installs the process-wide watcher; an empty function removes it. The watcher may be
// called from any thread and must not log through the speaker database itself.
void setSpeakerLogWatcher(SpeakerLogWatcher watcher);

} // namespace kelvane
