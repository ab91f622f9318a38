/*
 * Takes the application from the first page's start through its event loop to the orderly end.
 * startFirstPage must come before build, because build answers waiting calls through the bridge
 * made there. A page's call enters through the window hooks and is either held until build or
 * given to the bridge; events go the other way, from the bus as a script evaluated in the window.
 * Quitting and relaunching share one chain of shutdown steps and differ only in what follows it.
 */
#include "app/Application.h"

#include "app/bridge/BridgeScript.h"
#include "app/bridge/LaunchKey.h"
#include "app/windows/MainThread.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace tolvek::app {

namespace {

// readlink adds no terminator, so the string is cut to the length returned. The constructor reads
// the link early because Linux marks it as deleted once the file has been replaced, as an update
// may do. A failure gives an empty path.
std::string ownExecutable() {
    std::string path(4096, '\0');
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return {};
    path.resize(static_cast<size_t>(length));
    return path;
}

// The kernel ends each argument with a zero byte: "tolvek\0--x\0" gives "tolvek" and "--x". Empty
// arguments in between are kept.
std::vector<std::string> ownArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

} // namespace

Application::Application() : key_(newLaunchKey()), executablePath_(ownExecutable()) {}

Application::~Application() {
    if (deferredSource_) g_source_remove(deferredSource_);
    // Windows go before the other members, since their hooks use held_ and pageGone_, which the
    // reverse order of destruction would otherwise take first.
    windows_.reset();
    if (loop_) g_main_loop_unref(loop_);
}

void Application::startFirstPage(std::unique_ptr<AppContext> context) {
    context_ = std::move(context);
    // The window is looked up at delivery, so an event for one that has gone is dropped. Invalid
    // UTF-8 in a payload is replaced, as dump would otherwise throw.
    events_ = std::make_unique<EventBus>([this](const std::string& label, const nlohmann::json& delivery) {
        if (AppWindow* window = windows_->existing(label))
            window->evaluate(deliveryScript(delivery.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    });
    bridge_ = std::make_unique<Bridge>(key_, *context_->checker, commands_);

    const std::string& identifier = context_->config.identifier;
    WindowManager::Options options;
    options.dataDirectory = context_->checker->bases().appData + "/webkit";
    options.cacheDirectory = std::string(g_get_user_cache_dir()) + "/" + identifier + "/webkit";
    options.contentSecurityPolicy = context_->config.contentSecurityPolicy;
    windows_ = std::make_unique<WindowManager>(context_->assets, options);
    windows_->onCreated([this](AppWindow&) { applyPresence(); });
    // The first window's page starts alone: the others' pages would compete with it for
    // the processor and for this thread, which serves every page's files and calls and
    // draws what the pages paint. They follow once a window is on the screen (the main
    // window, onboarding or the data-upgrade window, each shown when its page is ready to
    // paint) and its page has settled, when one of them is asked for, or after some
    // seconds at the latest.
    bool first = true;
    // With create flags true, false, true, the first window is made now, the second is skipped and
    // the third is deferred.
    for (const WindowConfig& config : context_->config.windows) {
        if (!config.create) continue;
        if (first) createWindow(config);
        else windows_->defer(config, bridgeScript(key_, config.label), windowHooks());
        first = false;
    }
}

void Application::build() {
    // built_ is still false here, so a call that arrives while a step runs the event loop is held
    // as well.
    for (const auto& step : builtSteps_) step();
    built_ = true;
    // The list is emptied before the loop starts: handling a call may end in pageGone, which
    // erases from held_ and would upset the iteration.
    for (HeldCall& call : std::exchange(held_, {})) {
        lastCallAt_ = g_get_monotonic_time();
        bridge_->handle(call.window, call.pageUri, call.message, call.reply);
    }
    // The fallback for when no window gets mapped.
    deferredSource_ = g_timeout_add_seconds(10, createDeferredWindows, this);
    applyPresence();
}

namespace {

// A page that has painted its first screen usually goes on calling for a moment (the
// meetings list's queries); a pause this long means it has settled.
constexpr gint64 settledAfterQuietUs = 500'000;
// ...and a page that keeps calling (start-up upkeep) waits for the other windows no longer.
constexpr gint64 settledAtLatestUs = 3'000'000;

} // namespace

void Application::createDeferredWindowsOnceSettled() {
    // Only the first mapping counts; later windows do not restart the wait.
    if (firstMappedAt_ != 0) return;
    firstMappedAt_ = g_get_monotonic_time();
    if (deferredSource_) g_source_remove(deferredSource_);
    deferredSource_ = g_timeout_add(50, createDeferredWindowsIfSettled, this);
}

gboolean Application::createDeferredWindowsIfSettled(gpointer self) {
    auto* app = static_cast<Application*>(self);
    gint64 now = g_get_monotonic_time();
    // Quiet is counted from the later of the last call and the mapping. If the window is mapped at
    // 0 ms and the last call comes at 400 ms, the windows follow at about 900 ms; if calls never
    // pause, at about 3000 ms.
    bool quiet = now - std::max(app->lastCallAt_, app->firstMappedAt_) >= settledAfterQuietUs;
    if (!quiet && now - app->firstMappedAt_ < settledAtLatestUs) return G_SOURCE_CONTINUE;
    return createDeferredWindows(self);
}

gboolean Application::createDeferredWindows(gpointer self) {
    auto* app = static_cast<Application*>(self);
    // Cleared first, because returning G_SOURCE_REMOVE ends the source and the destructor must not
    // remove a stale id.
    app->deferredSource_ = 0;
    app->windows_->createDeferred();
    return G_SOURCE_REMOVE;
}

std::string Application::windowEvent(const std::string& label, const std::string& what) { return "window:" + label + ":" + what; }

AppWindow& Application::createWindow(const WindowConfig& config) {
    return windows_->create(config, bridgeScript(key_, config.label), windowHooks());
}

AppWindow::Hooks Application::windowHooks() {
    AppWindow::Hooks hooks;
    hooks.message = [this](AppWindow& window, const std::string& pageUri, const std::string& message, const CallReply& reply) {
        // The label is stored rather than the window, which may be gone by the time build replays
        // the call.
        if (!built_) return held_.push_back({window.label(), pageUri, message, reply});
        lastCallAt_ = g_get_monotonic_time();
        bridge_->handle(window.label(), pageUri, message, reply);
    };
    hooks.pageReset = [this](AppWindow& window) { pageGone(window.label()); };
    hooks.processEnded = [this](AppWindow& window) { pageGone(window.label()); };
    hooks.closeRequested = [this](AppWindow& window) { onCloseRequested(window); };
    hooks.changed = [this](AppWindow& window, const char* what, const nlohmann::json& payload) {
        events_->emit(windowEvent(window.label(), what), payload);
    };
    hooks.mapped = [this](AppWindow&) { createDeferredWindowsOnceSettled(); };
    return hooks;
}

// Callable from any thread. The label travels in a heap pair that GLib frees through the last
// callback once the source is removed.
void Application::destroyWindow(const std::string& label) {
    runOnMainThread([this, label] {
        // Later, so a window is never destroyed inside a call that its own page made.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<std::pair<Application*, std::string>*>(data);
                Application& app = *job->first;
                if (job->second == "main") {
                    app.quit(0);
                } else if (app.windows_->existing(job->second)) {
                    app.windows_->destroy(job->second);
                    app.pageGone(job->second);
                }
                return G_SOURCE_REMOVE;
            },
            new std::pair<Application*, std::string>(this, label),
            [](gpointer data) { delete static_cast<std::pair<Application*, std::string>*>(data); });
    });
}

void Application::pageGone(const std::string& label) {
    // Calls it made before `build` are refused, never answered for the page that follows.
    std::erase_if(held_, [&label](const HeldCall& call) {
        if (call.window != label) return false;
        call.reply.reject("the page went away before the application had started");
        return true;
    });
    events_->forgetWindow(label);
    for (const auto& listener : pageGone_) listener(label);
}

void Application::post(const std::string& window, const std::string& event, nlohmann::json payload) {
    runOnMainThread([this, window, event, payload = std::move(payload)] {
        // Tested on the main thread, where events_ is set; an event posted before startFirstPage
        // is dropped.
        if (events_) events_->emitTo(window, event, payload);
    });
}

void Application::onCloseRequested(AppWindow& window) {
    if (!window.config().closable) return;
    const std::string& label = window.label();
    // Without a tray icon the main window is the only way back into the application: its
    // close ends the application instead of hiding it out of reach.
    if (label == "main" && !trayEmbedded_) return quit(0);
    std::string event = windowEvent(label, "close-requested");
    // A listening page takes over the decision, and nothing is hidden or closed here.
    if (events_->hasListener(event)) return events_->emit(event, nullptr);
    if (label == "main") quit(0);
    else window.hide();
}

void Application::setDockMode(const std::string& mode) {
    dockMode_ = mode;
    applyPresence();
}

void Application::setTrayEmbedded(bool embedded) {
    trayEmbedded_ = embedded;
    applyPresence();
}

// May run at any time and repeatedly. Before the windows exist it does nothing, and the stored
// mode takes effect at a later call. In "menubar" mode without a tray icon each window keeps its
// own skipTaskbar setting.
void Application::applyPresence() {
    if (!windows_) return;
    bool hidden = dockMode_ == "menubar" && trayEmbedded_;
    for (const char* label : {"main", "onboarding"}) {
        if (AppWindow* window = windows_->existing(label)) {
            gtk_window_set_skip_taskbar_hint(window->window(), hidden || window->config().skipTaskbar);
            gtk_window_set_skip_pager_hint(window->window(), hidden || window->config().skipTaskbar);
        }
    }
}

namespace {

// Shared by the done callbacks, which keep it alive while a step is still working.
struct ShutdownRun {
    std::vector<Application::ShutdownStep> steps;
    size_t next = 0;
    std::function<void()> then;
};

// next moves on before the step runs, so a step may call done at once or later, from any thread.
// Each must call it exactly once: a second call would start the following step early, and a
// missing one stalls the end.
void advance(const std::shared_ptr<ShutdownRun>& run) {
    if (run->next == run->steps.size()) return run->then();
    Application::ShutdownStep& step = run->steps[run->next++];
    step([run] { runOnMainThread([run] { advance(run); }); });
}

} // namespace

void Application::runShutdown(std::function<void()> then) {
    shuttingDown_ = true;
    auto run = std::make_shared<ShutdownRun>();
    // A copy, so the steps are still there for a later quit when a relaunch fails.
    run->steps = shutdownSteps_;
    run->then = [this, then = std::move(then)] {
        // Cleared before the continuation, because after a failed relaunch the application goes on
        // and must accept another attempt.
        shuttingDown_ = false;
        then();
    };
    advance(run);
}

int Application::run() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    auto onSignal = [](gpointer self) -> gboolean {
        static_cast<Application*>(self)->quit(0);
        // The handler stays installed, so a second signal during the shutdown steps reaches quit,
        // which ignores it, instead of killing the process midway.
        return G_SOURCE_CONTINUE;
    };
    guint interrupt = g_unix_signal_add(SIGINT, onSignal, this);
    guint terminate = g_unix_signal_add(SIGTERM, onSignal, this);
    // quit may have finished before loop_ existed, and then nothing would ever end the loop. If
    // its steps are still pending, the loop has to run so they can finish.
    if (!(quitting_ && !shuttingDown_)) g_main_loop_run(loop_);
    g_source_remove(interrupt);
    g_source_remove(terminate);
    return exitCode_;
}

void Application::quit(int exitCode) {
    // The first call decides the exit code.
    if (quitting_) return;
    exitCode_ = exitCode;
    quitting_ = true;
    if (windows_) {
        for (const auto& [label, window] : windows_->windows()) window->hide();
    }
    runShutdown([this] {
        if (loop_) g_main_loop_quit(loop_);
    });
}

void Application::relaunch(std::function<void(const std::string& error)> failed) {
    if (quitting_ || shuttingDown_) return failed("the application is already quitting");
    runShutdown([this, failed = std::move(failed)] {
        std::vector<std::string> arguments = ownArguments();
        if (arguments.empty()) arguments.push_back(executablePath_);
        // The pointers lead into the strings of arguments, so that vector must stay unchanged
        // until execv, which also needs the closing null.
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(executablePath_.c_str(), argv.data());
        // Reached only on failure, since a successful execv does not return.
        failed(std::string("the application could not be restarted: ") + std::strerror(errno));
    });
}

} // namespace tolvek::app
