#pragma once

#include "app/assets/AssetTable.h"

#include <webkit2/webkit2.h>

namespace tolvek::app {

// Serves the embedded pages on tolvek://localhost/, registered as a secure, CORS-enabled
// scheme so module scripts load. Requests for any other host of the scheme fail.
void registerPageScheme(WebKitWebContext* context, const AssetTable& assets);

inline constexpr const char* pageScheme = "tolvek";

} // namespace tolvek::app
