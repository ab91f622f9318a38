#pragma once

#include "app/AppConfig.h"
#include "app/bridge/CallReply.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace tolvek::app {

// One window of the window table: a GTK window holding a web view that shows one of our
// pages. The web view has its own script-message channel, so every call it posts is known
// to come from this window; it refuses to navigate away from our origin and opens no
// further windows.
class AppWindow {
public:
    struct Hooks {
        // A message posted by the page, with the URI of the page that posted it.
        std::function<void(AppWindow&, const std::string& pageUri, const std::string& message, const CallReply&)>
            message;
        // The page was replaced (reload or first load): its event listeners are gone.
        std::function<void(AppWindow&)> pageReset;
        // The user asked the window manager to close the window.
        std::function<void(AppWindow&)> closeRequested;
    };

    AppWindow(WebKitWebContext* context, const WindowConfig& config, const std::string& contentSecurityPolicy,
              const std::string& bridgeScript, Hooks hooks);
    ~AppWindow();
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    const std::string& label() const { return config_.label; }
    const WindowConfig& config() const { return config_; }
    GtkWindow* window() const { return window_; }
    WebKitWebView* webView() const { return webView_; }

    void load(const std::string& uri);
    std::string uri() const;
    void show();
    void hide();
    void focus();
    bool isVisible() const;
    // Runs script in the page's own world (used to hand over events).
    void evaluate(const std::string& script);

private:
    static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

    WindowConfig config_;
    Hooks hooks_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    WebKitUserContentManager* contentManager_ = nullptr;
};

} // namespace tolvek::app
