#pragma once

#include "app/AppConfig.h"
#include "app/assets/AssetTable.h"
#include "app/capabilities/CapabilityChecker.h"

#include <memory>

namespace tolvek::app {

// Everything fixed at build time that the application is built from: configuration,
// window table, embedded pages and the access rules, resolved against this user's folders.
struct AppContext {
    AppConfig config;
    AssetTable assets;
    std::unique_ptr<CapabilityChecker> checker;

    // From the files compiled into the program. Throws std::runtime_error when they do
    // not fit together (for example a window whose page is not embedded).
    static std::unique_ptr<AppContext> fromEmbedded();
    static std::unique_ptr<AppContext> fromEmbedded(const ScopeBases& bases);
};

// Runs `create` on a thread of its own with an 8 MiB stack and waits for it. When the
// thread cannot start or be joined the process aborts; when `create` fails the process
// writes one line to standard error and exits with status 101.
std::unique_ptr<AppContext> createContextOnThread(const std::function<std::unique_ptr<AppContext>()>& create);

// Prints the message on standard error and aborts at once: nothing is unwound.
[[noreturn]] void unrecoverable(const std::string& message);

} // namespace tolvek::app
