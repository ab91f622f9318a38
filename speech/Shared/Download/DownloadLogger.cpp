/*
 * Creates the shared logger on first use and returns it thereafter.
 */
#include "speech/Shared/Download/DownloadLogger.h"

namespace kelvane {

const AppLogger& downloadLogger() {
    static const AppLogger log("DownloadUtils");
    return log;
}

} // namespace kelvane
