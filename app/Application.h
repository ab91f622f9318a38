#pragma once

#include "app/AppContext.h"
#include "app/bridge/Bridge.h"
#include "app/bridge/CommandRegistry.h"
#include "app/events/EventBus.h"
#include "app/windows/WindowManager.h"

#include <memory>
#include <string>

namespace tolvek::app {

// The application from start-up to exit: first a builder that services register their
// commands with, then (after `build`) the windows, the bridge and the event bus.
// Everything here lives on the main thread.
class Application {
public:
    Application();  // with a fresh per-launch key
    ~Application();

    CommandRegistry& commands() { return commands_; }
    const std::string& key() const { return key_; }

    // Creates every window of the table whose `create` flag is set, hidden, loading its
    // page. Throws when the context does not fit (a window that cannot be made).
    void build(std::unique_ptr<AppContext> context);
    bool built() const { return context_ != nullptr; }

    // Runs the event loop until `quit`; returns the exit code given there.
    int run();
    void quit(int exitCode);

    AppContext& context() { return *context_; }
    WindowManager& windows() { return *windows_; }
    EventBus& events() { return *events_; }
    const Bridge& bridge() const { return *bridge_; }

    // Creates one more window (for example the data-upgrade window) with the bridge wired.
    AppWindow& createWindow(const WindowConfig& config);

private:
    void onCloseRequested(AppWindow& window);

    std::string key_;
    CommandRegistry commands_;
    std::unique_ptr<AppContext> context_;
    std::unique_ptr<EventBus> events_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<WindowManager> windows_;
    GMainLoop* loop_ = nullptr;
    int exitCode_ = 0;
};

} // namespace tolvek::app
