/*
 * Sends one prefixed profiling line straight to the standard error descriptor, without stdio
 * buffering, and reports a failed write through the logger.
 */
#include "speech/Diarizer/Offline/Utils/ProfilingLog.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kelvane {

void emitDiarizerProfileLog(const std::string& message, const AppLogger& logger) {
    const std::string line = "[Profiling] " + message + "\n";
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
        logger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
    }
}

} // namespace kelvane
