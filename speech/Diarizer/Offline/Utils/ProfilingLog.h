#pragma once

#include "speech/Shared/AppLogger.h"

#include <string>

namespace kelvane {

// Writes "[Profiling] " + message + "\n" to standard error in one write; a failed write
// is logged as a warning through `logger`.
void emitDiarizerProfileLog(const std::string& message, const AppLogger& logger);

} // namespace kelvane
