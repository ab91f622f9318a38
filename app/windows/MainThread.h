#pragma once

#include <functional>

namespace tolvek::app {

// Runs `work` on the thread of GLib's default main context: at once when called there,
// else queued to it.
void runOnMainThread(std::function<void()> work);

} // namespace tolvek::app
