#pragma once

#include "app/AppConfig.h"
#include "app/bridge/CallReply.h"

#include <nlohmann/json.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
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
        std::function<void(AppWindow&, const std::string& pageUri, const std::string& message, const CallReply&)> message;
        // The page was replaced (reload or first load): its event listeners are gone.
        std::function<void(AppWindow&)> pageReset;
        // The window came on the screen.
        std::function<void(AppWindow&)> mapped;
        // The user asked the window manager to close the window.
        std::function<void(AppWindow&)> closeRequested;
        // The page's web process ended (crashed or was killed).
        std::function<void(AppWindow&)> processEnded;
        // "moved" {x, y}, "resized" {width, height} (physical pixels) or "focus" (bool).
        std::function<void(AppWindow&, const char* what, const nlohmann::json& payload)> changed;
    };

    // Physical pixels = logical units x scale factor.
    struct Point {
        int x = 0;
        int y = 0;
    };
    struct Size {
        int width = 0;
        int height = 0;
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
    // Whether `show` has ever been called (the page has shown it at least once).
    bool shownOnce() const { return shownOnce_; }
    bool isFocused() const;
    bool isMinimized() const;
    bool isMaximized() const;
    void unminimize();
    void toggleMaximize();
    std::string title() const;
    void setTitle(const std::string& title);

    int scaleFactor() const;
    Point outerPosition() const; // the frame's top-left corner, physical
    Size innerSize() const;      // the page's area, physical
    Size outerSize() const;      // with the frame, physical
    void setLogicalSize(int width, int height);
    void setLogicalPosition(int x, int y);
    void center(); // in the work area of its monitor
    void setVisibleOnAllWorkspaces(bool visible);
    // Lets the user move the window with the pointer from the last button press in it.
    void startDragging();
    // Runs script in the page's own world (used to hand over events).
    void evaluate(const std::string& script);

private:
    static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void onMap(GtkWidget*, gpointer self);
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onFocusChange(GtkWidget*, GdkEvent* event, gpointer self);
    static gboolean onButtonPress(GtkWidget*, GdkEvent* event, gpointer self);
    void reportGeometry();

    WindowConfig config_;
    Hooks hooks_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    WebKitUserContentManager* contentManager_ = nullptr;
    Point lastPosition_{INT32_MIN, INT32_MIN};
    Size lastSize_{-1, -1};
    bool shownOnce_ = false;
    guint geometryIdle_ = 0;
    struct Press {
        guint button = 0;
        int rootX = 0;
        int rootY = 0;
        guint32 time = 0;
    } lastPress_;
};

} // namespace tolvek::app
