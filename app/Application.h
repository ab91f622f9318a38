#pragma once

#include "app/AppContext.h"
#include "app/bridge/Bridge.h"
#include "app/bridge/CommandRegistry.h"
#include "app/events/EventBus.h"
#include "app/windows/WindowManager.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvek::app {

// The application from start-up to exit: first a builder that services register their
// commands with, then (after `build`) the windows, the bridge and the event bus.
// Everything here lives on the main thread unless said otherwise.
class Application {
public:
    // A step of the orderly end; calls `done` once finished (it may take a while: a
    // recorder gets seconds to finalise its tracks). The event loop keeps running meanwhile.
    using ShutdownStep = std::function<void(std::function<void()> done)>;

    Application(); // with a fresh per-launch key
    ~Application();

    CommandRegistry& commands() { return commands_; }
    const std::string& key() const { return key_; }

    // Services keep their state here for the application's life.
    template <typename T>
    T& keep(std::unique_ptr<T> service) {
        T& kept = *service;
        kept_.push_back(std::shared_ptr<T>(std::move(service)));
        return kept;
    }
    // Runs in `build`, before any page's call is answered.
    void onBuilt(std::function<void()> step) { builtSteps_.push_back(std::move(step)); }
    // Runs, in registration order, when the application quits or relaunches.
    void onShutdown(ShutdownStep step) { shutdownSteps_.push_back(std::move(step)); }
    // Called with a window's label when its page is replaced (reloaded) or its web process
    // ended: what the page had started is now nobody's.
    void onPageGone(std::function<void(const std::string& label)> listener) { pageGone_.push_back(std::move(listener)); }

    // Creates the first window of the table whose `create` flag is set, hidden, loading its
    // page, and keeps the others for later. Its web process takes longer to start than the
    // rest of start-up, so it comes first; the page's calls wait until `build`. Throws when
    // the context does not fit (a window that cannot be made).
    void startFirstPage(std::unique_ptr<AppContext> context);
    // Runs the built steps, then answers the calls that waited, in order.
    void build();
    bool built() const { return built_; }

    // Runs the event loop until `quit` has run the shutdown steps; returns the exit code
    // given there.
    int run();
    void quit(int exitCode);
    // Runs the shutdown steps, then replaces this process by a fresh start of the
    // executable it was started from (a newly installed one, after an update). Calls
    // `failed` with the system's error when that cannot happen; the application then goes on.
    void relaunch(std::function<void(const std::string& error)> failed);
    // The executable this process was started from, as it was named at start-up.
    const std::string& executablePath() const { return executablePath_; }

    AppContext& context() { return *context_; }
    WindowManager& windows() { return *windows_; }
    EventBus& events() { return *events_; }
    const Bridge& bridge() const { return *bridge_; }

    // Sends an event to the listeners of one window; callable from any thread.
    void post(const std::string& window, const std::string& event, nlohmann::json payload);

    // Creates one more window (for example the data-upgrade window) with the bridge wired.
    AppWindow& createWindow(const WindowConfig& config);
    // Destroys a window after the current call has been answered. Destroying the main
    // window ends the application.
    void destroyWindow(const std::string& label);

    // Taskbar presence. "menubar" takes the main and onboarding windows off the taskbar,
    // but only while a tray icon is embedded: without one the application must stay
    // reachable, so closing the main window then quits.
    void setDockMode(const std::string& mode); // "dock" or "menubar"
    void setTrayEmbedded(bool embedded);
    bool trayEmbedded() const { return trayEmbedded_; }

    // The event a window's change is announced under, to every window that listens:
    // "window:<label>:moved", ...:resized, ...:focus, ...:close-requested.
    static std::string windowEvent(const std::string& label, const std::string& what);

private:
    AppWindow::Hooks windowHooks();
    // Creates the deferred windows once the first window shown has had its page settle:
    // its calls to the shell have paused, or some seconds have passed.
    void createDeferredWindowsOnceSettled();
    static gboolean createDeferredWindowsIfSettled(gpointer self);
    static gboolean createDeferredWindows(gpointer self);
    void onCloseRequested(AppWindow& window);
    void pageGone(const std::string& label);
    void runShutdown(std::function<void()> then);
    void applyPresence();

    std::string key_;
    std::string executablePath_;
    CommandRegistry commands_;
    std::unique_ptr<AppContext> context_;
    std::unique_ptr<EventBus> events_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<WindowManager> windows_;
    std::vector<std::shared_ptr<void>> kept_;
    std::vector<std::function<void()>> builtSteps_;
    struct HeldCall {
        std::string window;
        std::string pageUri;
        std::string message;
        CallReply reply;
    };
    std::vector<HeldCall> held_; // calls that came before `build`
    bool built_ = false;
    std::vector<ShutdownStep> shutdownSteps_;
    std::vector<std::function<void(const std::string&)>> pageGone_;
    GMainLoop* loop_ = nullptr;
    guint deferredSource_ = 0; // the time-out or the poll that creates the deferred windows
    gint64 firstMappedAt_ = 0; // monotonic microseconds; 0 until a window has been shown
    gint64 lastCallAt_ = 0;    // when the last call from a page came in
    int exitCode_ = 0;
    bool quitting_ = false;
    bool shuttingDown_ = false;
    std::string dockMode_ = "dock";
    bool trayEmbedded_ = false;
};

} // namespace tolvek::app
