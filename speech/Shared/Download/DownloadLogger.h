#pragma once

#include "speech/Shared/AppLogger.h"

namespace kelvane {

// The one logger of the download path (cache, hub, file transfers), category "DownloadUtils".
const AppLogger& downloadLogger();

} // namespace kelvane
