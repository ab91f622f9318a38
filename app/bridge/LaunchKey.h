#pragma once

#include <string>

namespace tolvek::app {

// A fresh random key for this launch (64 hex digits from the system's random source).
std::string newLaunchKey();

} // namespace tolvek::app
