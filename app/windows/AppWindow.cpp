#include "app/windows/AppWindow.h"

#include "app/bridge/Bridge.h"
#include "app/bridge/BridgeScript.h"
#include "app/windows/MainThread.h"

#include <cstdio>

namespace tolvek::app {

namespace {

// WebKit slows the timers of a page it considers hidden to about one a second; a window
// whose page keeps the recording timers turns that off.
void disableFeature(WebKitSettings* settings, const char* identifier)
{
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0)
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

CallReply replyFor(WebKitScriptMessageReply* reply, JSCContext* context)
{
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    return CallReply([reply, context](bool ok, const std::string& text) {
        runOnMainThread([reply, context, ok, text] {
            if (ok) {
                JSCValue* value = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, text.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    });
}

} // namespace

AppWindow::AppWindow(WebKitWebContext* context, const WindowConfig& config, const std::string& contentSecurityPolicy,
                     const std::string& bridgeScript, Hooks hooks)
    : config_(config)
    , hooks_(std::move(hooks))
{
    contentManager_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(contentManager_, bridgeChannel, nullptr);
    g_signal_connect(contentManager_, (std::string("script-message-with-reply-received::") + bridgeChannel).c_str(),
                     G_CALLBACK(onScriptMessage), this);
    const gchar* ownPages[] = {"tolvek://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridgeScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, ownPages, nullptr);
    webkit_user_content_manager_add_script(contentManager_, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);
    if (!config_.backgroundThrottling)
        disableFeature(settings, "HiddenPageDOMTimerThrottling");

    webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            contentManager_, "settings", settings, "default-content-security-policy",
                                            contentSecurityPolicy.empty() ? nullptr : contentSecurityPolicy.c_str(),
                                            nullptr));
    g_object_unref(settings);
    g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, config_.title.c_str());
    gtk_window_set_role(window_, config_.label.c_str());
    gtk_window_set_default_size(window_, config_.width, config_.height);
    if (!config_.resizable) {
        // A window that cannot be resized takes its content's requested size.
        gtk_widget_set_size_request(GTK_WIDGET(webView_), config_.width, config_.height);
    }
    gtk_window_set_resizable(window_, config_.resizable);
    if (config_.minWidth || config_.minHeight) {
        GdkGeometry geometry{};
        geometry.min_width = config_.minWidth.value_or(0);
        geometry.min_height = config_.minHeight.value_or(0);
        gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window_, config_.decorations);
    gtk_window_set_keep_above(window_, config_.alwaysOnTop);
    gtk_window_set_skip_taskbar_hint(window_, config_.skipTaskbar);
    gtk_window_set_skip_pager_hint(window_, config_.skipTaskbar);
    gtk_window_set_focus_on_map(window_, config_.focus);
    if (config_.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(GTK_WIDGET(window_), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(webView_, &clear);
    }
    if (config_.fileDropHandling) {
        // Files dragged onto these windows are the shell's, not the page's.
        gtk_drag_dest_unset(GTK_WIDGET(webView_));
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webView_));
    gtk_widget_show(GTK_WIDGET(webView_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    // The window exists (and can be found by the window manager's tools) from start-up
    // on, but stays unmapped until its page shows it.
    gtk_widget_realize(GTK_WIDGET(window_));
}

AppWindow::~AppWindow()
{
    g_signal_handlers_disconnect_by_data(contentManager_, this);
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    webkit_user_content_manager_unregister_script_message_handler(contentManager_, bridgeChannel);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    g_object_unref(contentManager_);
}

void AppWindow::load(const std::string& uri) { webkit_web_view_load_uri(webView_, uri.c_str()); }

std::string AppWindow::uri() const
{
    const gchar* uri = webkit_web_view_get_uri(webView_);
    return uri ? uri : "";
}

void AppWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }

void AppWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void AppWindow::focus() { gtk_window_present(window_); }

bool AppWindow::isVisible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

void AppWindow::evaluate(const std::string& script)
{
    webkit_web_view_evaluate_javascript(webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

gboolean AppWindow::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self)
{
    auto* window = static_cast<AppWindow*>(self);
    std::string message;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        message = text;
        g_free(text);
    }
    window->hooks_.message(*window, window->uri(), message, replyFor(reply, jsc_value_get_context(value)));
    return TRUE;
}

gboolean AppWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || !Bridge::isOwnUri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void AppWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self)
{
    auto* window = static_cast<AppWindow*>(self);
    if (event == WEBKIT_LOAD_COMMITTED && window->hooks_.pageReset)
        window->hooks_.pageReset(*window);
}

gboolean AppWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self)
{
    auto* window = static_cast<AppWindow*>(self);
    if (window->hooks_.closeRequested)
        window->hooks_.closeRequested(*window);
    return TRUE;
}

void AppWindow::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self)
{
    auto* window = static_cast<AppWindow*>(self);
    std::fprintf(stderr, "tolvek: the page of window %s ended (%s)\n", window->label().c_str(),
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

} // namespace tolvek::app
