#include "app/Application.h"

#include "app/bridge/BridgeScript.h"
#include "app/bridge/LaunchKey.h"

#include <glib-unix.h>

namespace tolvek::app {

Application::Application()
    : key_(newLaunchKey())
{
}

Application::~Application()
{
    windows_.reset();
    if (loop_)
        g_main_loop_unref(loop_);
}

void Application::build(std::unique_ptr<AppContext> context)
{
    context_ = std::move(context);
    events_ = std::make_unique<EventBus>([this](const std::string& label, const nlohmann::json& delivery) {
        if (AppWindow* window = windows_->find(label))
            window->evaluate(deliveryScript(delivery.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    });
    bridge_ = std::make_unique<Bridge>(key_, *context_->checker, commands_);

    const std::string& identifier = context_->config.identifier;
    WindowManager::Options options;
    options.dataDirectory = context_->checker->bases().appData + "/webkit";
    options.cacheDirectory = std::string(g_get_user_cache_dir()) + "/" + identifier + "/webkit";
    options.contentSecurityPolicy = context_->config.contentSecurityPolicy;
    windows_ = std::make_unique<WindowManager>(context_->assets, options);
    for (const WindowConfig& config : context_->config.windows) {
        if (config.create)
            createWindow(config);
    }
}

AppWindow& Application::createWindow(const WindowConfig& config)
{
    AppWindow::Hooks hooks;
    hooks.message = [this](AppWindow& window, const std::string& pageUri, const std::string& message,
                           const CallReply& reply) { bridge_->handle(window.label(), pageUri, message, reply); };
    hooks.pageReset = [this](AppWindow& window) { events_->forgetWindow(window.label()); };
    hooks.closeRequested = [this](AppWindow& window) { onCloseRequested(window); };
    return windows_->create(config, bridgeScript(key_, config.label), std::move(hooks));
}

void Application::onCloseRequested(AppWindow& window)
{
    // Until the main page takes over closing (hiding to the tray), closing the main window
    // ends the application, so it is never left running out of reach. The other windows
    // hide.
    if (window.label() == "main")
        quit(0);
    else
        window.hide();
}

int Application::run()
{
    loop_ = g_main_loop_new(nullptr, FALSE);
    auto onSignal = [](gpointer self) -> gboolean {
        static_cast<Application*>(self)->quit(0);
        return G_SOURCE_CONTINUE;
    };
    guint interrupt = g_unix_signal_add(SIGINT, onSignal, this);
    guint terminate = g_unix_signal_add(SIGTERM, onSignal, this);
    g_main_loop_run(loop_);
    g_source_remove(interrupt);
    g_source_remove(terminate);
    return exitCode_;
}

void Application::quit(int exitCode)
{
    exitCode_ = exitCode;
    if (loop_)
        g_main_loop_quit(loop_);
}

} // namespace tolvek::app
