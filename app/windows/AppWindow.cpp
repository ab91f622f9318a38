/*
 * Builds a GTK window around one WebKit web view and reports what happens in it through a set of
 * hooks. The constructor wires up the script channel, the injected script, the view's settings and
 * policy, and the window's looks and signals; the window is realized there but not shown. The
 * static handlers get the AppWindow back as their user data and pass on messages, loads, mapping,
 * close requests, focus and geometry. Geometry goes through a single idle source, so a burst of
 * events ends in one reading. Positions and sizes read from GTK are multiplied by the scale
 * factor, while the setters take logical units.
 */
#include "app/windows/AppWindow.h"

#include "app/bridge/Bridge.h"
#include "app/bridge/BridgeScript.h"
#include "app/windows/MainThread.h"
#include "app/windows/Monitors.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace tolvek::app {

namespace {

// WebKit slows the timers of a page it considers hidden to about one a second; a window
// whose page keeps the recording timers turns that off.
void disableFeature(WebKitSettings* settings, const char* identifier) {
    // The list is ours to release, and the features in it are borrowed from it, so it is released
    // only after the loop. An identifier this WebKit does not know matches nothing and leaves the
    // settings as they were.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0)
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

// Turns WebKit's reply object into a plain callable that can outlive the signal handler, which is
// why it takes its own references to the reply and the script context. The job that answers gives
// both back, so the callable has to run exactly once.
CallReply replyFor(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    return CallReply([reply, context](bool ok, const std::string& text) {
        // WebKit and its script values belong to the main thread, while an answer may be ready on
        // another. The text is copied into the job because the caller's string may be gone by the
        // time a queued job runs.
        runOnMainThread([reply, context, ok, text] {
            if (ok) {
                // The text reaches the page as a JavaScript string and is not parsed here. In the
                // other branch the page's promise is rejected with the text as its error.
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

// The order matters: the content manager has to exist before the view that is built with it, and
// the visual, size limits and signals are set before the window is realized at the end.
AppWindow::AppWindow(WebKitWebContext* context, const WindowConfig& config, const std::string& contentSecurityPolicy,
                     const std::string& bridgeScript, Hooks hooks)
    : config_(config), hooks_(std::move(hooks)) {
    contentManager_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(contentManager_, bridgeChannel, nullptr);
    // The part after "::" is the signal's detail, so the handler runs only for messages posted on
    // this channel.
    g_signal_connect(contentManager_, (std::string("script-message-with-reply-received::") + bridgeChannel).c_str(),
                     G_CALLBACK(onScriptMessage), this);
    // The script is injected only into top frames whose address matches this null-ended list, and
    // at document start, so it is in place before the page's own scripts run.
    const gchar* ownPages[] = {"tolvek://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridgeScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, ownPages, nullptr);
    webkit_user_content_manager_add_script(contentManager_, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings =
        webkit_settings_new_with_settings("enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
                                          "enable-back-forward-navigation-gestures", FALSE, nullptr);
    if (!config_.backgroundThrottling) disableFeature(settings, "HiddenPageDOMTimerThrottling");

    // The context, the content manager and the default policy can be set only while the view is
    // constructed, so they go in here and not through setters. An empty policy is passed as null,
    // meaning none.
    webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", contentManager_,
                                            "settings", settings, "default-content-security-policy",
                                            contentSecurityPolicy.empty() ? nullptr : contentSecurityPolicy.c_str(), nullptr));
    g_object_unref(settings);
    g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // GTK holds the first reference to a toplevel window. This one is ours and keeps window_ valid
    // through gtk_widget_destroy until the destructor drops it.
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, config_.title.c_str());
    gtk_window_set_role(window_, config_.label.c_str());
    gtk_window_set_default_size(window_, config_.width, config_.height);
    if (!config_.resizable) {
        // A window that cannot be resized takes its content's requested size.
        gtk_widget_set_size_request(GTK_WIDGET(webView_), config_.width, config_.height);
    }
    gtk_window_set_resizable(window_, config_.resizable);
    // Either side may be missing and then counts as 0, which asks for no minimum: a minWidth of
    // 400 alone gives 400 x 0.
    if (config_.minWidth || config_.minHeight) {
        GdkGeometry geometry{};
        geometry.min_width = config_.minWidth.value_or(0);
        geometry.min_height = config_.minHeight.value_or(0);
        gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window_, config_.decorations);
    gtk_window_set_deletable(window_, config_.closable);
    gtk_window_set_keep_above(window_, config_.alwaysOnTop);
    gtk_window_set_skip_taskbar_hint(window_, config_.skipTaskbar);
    gtk_window_set_skip_pager_hint(window_, config_.skipTaskbar);
    gtk_window_set_focus_on_map(window_, config_.focus);
    // Transparency takes three things: a visual with an alpha channel, chosen before the window is
    // realized, no background painted by GTK, and a clear background in the web view. Without such
    // a visual the window keeps its default one.
    if (config_.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(webView_, &clear);
    }
    if (config_.fileDropHandling) {
        // Files dragged onto these windows are the shell's, not the page's.
        gtk_drag_dest_unset(GTK_WIDGET(webView_));
    }
    // The container takes over the view's floating reference, so the view lives as long as the
    // window and the destructor does not release it separately.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webView_));
    gtk_widget_show(GTK_WIDGET(webView_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "map", G_CALLBACK(onMap), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
    // A window manager taking a shown window in puts it into a frame made at the screen's
    // corner, then moves the frame to the window's place: a read in between sees the corner,
    // and the frame's move brings the window no configure event. The window is mapped only
    // once its frame is in place, so the geometry is read again then.
    g_signal_connect(window_, "map-event", G_CALLBACK(onConfigure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(onFocusChange), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(onFocusChange), this);
    // Handlers connected this way run before the view's own, so the press is recorded even when
    // the page uses the click.
    g_signal_connect(webView_, "button-press-event", G_CALLBACK(onButtonPress), this);
    // The window exists (and can be found by the window manager's tools) from start-up
    // on, but stays unmapped until its page shows it.
    gtk_widget_realize(GTK_WIDGET(window_));
}

// The pending idle source goes first because it holds a bare pointer to this object. The handlers
// are disconnected before the window is destroyed, since its teardown can emit signals that would
// call into an object already being destroyed. Our references are dropped last.
AppWindow::~AppWindow() {
    if (geometryIdle_) g_source_remove(geometryIdle_);
    g_signal_handlers_disconnect_by_data(contentManager_, this);
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    webkit_user_content_manager_unregister_script_message_handler(contentManager_, bridgeChannel);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    g_object_unref(contentManager_);
}

void AppWindow::load(const std::string& uri) { webkit_web_view_load_uri(webView_, uri.c_str()); }

// The view has no address before its first load; that comes out as an empty string.
std::string AppWindow::uri() const {
    const gchar* uri = webkit_web_view_get_uri(webView_);
    return uri ? uri : "";
}

void AppWindow::show() {
    // Set before the window is shown because the map handler, and so the mapped hook, can run
    // inside gtk_widget_show. Hiding does not reset it.
    shownOnce_ = true;
    gtk_widget_show(GTK_WIDGET(window_));
}

void AppWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

// Presenting does more than raise the window: GTK also shows it if it is hidden and restores it if
// it is minimized.
void AppWindow::focus() { gtk_window_present(window_); }

bool AppWindow::isVisible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

bool AppWindow::isFocused() const { return gtk_window_is_active(window_); }

namespace {
// The state flags belong to the GDK window, which exists only while the widget is realized.
// Without one the result has no flags, so the window counts as neither minimized nor maximized.
GdkWindowState stateOf(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    return surface ? gdk_window_get_state(surface) : GdkWindowState(0);
}
} // namespace

bool AppWindow::isMinimized() const { return stateOf(window_) & GDK_WINDOW_STATE_ICONIFIED; }

bool AppWindow::isMaximized() const { return stateOf(window_) & GDK_WINDOW_STATE_MAXIMIZED; }

void AppWindow::unminimize() { gtk_window_deiconify(window_); }

// Chooses by the state GDK last heard from the window manager; maximizing is a request that the
// manager carries out later.
void AppWindow::toggleMaximize() {
    if (isMaximized()) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
}

std::string AppWindow::title() const {
    const gchar* title = gtk_window_get_title(window_);
    return title ? title : "";
}

void AppWindow::setTitle(const std::string& title) { gtk_window_set_title(window_, title.c_str()); }

int AppWindow::scaleFactor() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

// GTK answers in logical units: at scale 2, a frame corner at (100, 50) is returned as (200, 100).
AppWindow::Point AppWindow::outerPosition() const {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    int scale = scaleFactor();
    return {x * scale, y * scale};
}

AppWindow::Size AppWindow::innerSize() const {
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    int scale = scaleFactor();
    return {width * scale, height * scale};
}

AppWindow::Size AppWindow::outerSize() const {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    // Before the window is mapped there is no frame to measure, so the inner size stands in for
    // the outer one.
    if (!surface || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return innerSize();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(surface, &frame);
    int scale = scaleFactor();
    return {frame.width * scale, frame.height * scale};
}

void AppWindow::setLogicalSize(int width, int height) {
    // A window that cannot be resized by the user takes its page's requested size, so the
    // request changes with it.
    if (!config_.resizable) gtk_widget_set_size_request(GTK_WIDGET(webView_), width, height);
    gtk_window_resize(window_, width, height);
}

// Takes logical units, unlike outerPosition: at scale 2, a physical x of 200 has to be passed here
// as 100.
void AppWindow::setLogicalPosition(int x, int y) { gtk_window_move(window_, x, y); }

// Uses the monitor holding the window, else the primary one, else the first in the list. With no
// monitor at all the window stays where it is.
void AppWindow::center() {
    std::optional<Monitors::Monitor> monitor = Monitors::ofWindow(window_);
    if (!monitor) {
        std::vector<Monitors::Monitor> monitors = Monitors::list();
        auto primary = std::find_if(monitors.begin(), monitors.end(), [](const Monitors::Monitor& m) { return m.primary; });
        if (primary != monitors.end()) monitor = *primary;
        else if (!monitors.empty()) monitor = monitors.front();
    }
    if (!monitor) return;
    const Monitors::Area& area = monitor->workArea;
    int scale = scaleFactor();
    Size outer = outerSize();
    // The work area and the outer size are physical, and gtk_window_move wants logical units, so
    // the division by the scale comes last. With a work area of 3840 x 2100 at (0, 0), a window of
    // 1600 x 1200 and scale 2, x is 2240 / 2 / 2 = 560 and y is 900 / 2 / 2 = 225.
    gtk_window_move(window_, (area.x + (area.width - outer.width) / 2) / scale, (area.y + (area.height - outer.height) / 2) / scale);
}

void AppWindow::setVisibleOnAllWorkspaces(bool visible) {
    if (visible) gtk_window_stick(window_);
    else gtk_window_unstick(window_);
}

void AppWindow::startDragging() {
    // The window manager takes over the drag from a button press, so it is given the button, root
    // position and time that onButtonPress stored. A button of 0 means no press has been seen yet;
    // then the pointer's present position and the primary button are used.
    if (lastPress_.button != 0) {
        gtk_window_begin_move_drag(window_, static_cast<gint>(lastPress_.button), lastPress_.rootX, lastPress_.rootY, lastPress_.time);
        return;
    }
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

void AppWindow::evaluate(const std::string& script) {
    // No callback is given, so the script's result and its errors are dropped and the call returns
    // without waiting for it.
    webkit_web_view_evaluate_javascript(webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// Hands the page's message to the owner together with a reply that may be answered later;
// returning TRUE tells WebKit that this handler takes care of the reply. A value that is not a
// string arrives as an empty message. The message hook must be set, as it is called without a
// test.
gboolean AppWindow::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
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

// TRUE means the decision was made here, FALSE leaves it to WebKit's default. New windows are
// refused, as are navigations to an address that is missing or not our own; other decisions, such
// as those about responses, take the default.
gboolean AppWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || !Bridge::isOwnUri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void AppWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    // Committed is the point where the new document takes the old one's place. At an earlier stage
    // the load could still fail with the old page and its listeners in place.
    if (event == WEBKIT_LOAD_COMMITTED && window->hooks_.pageReset) window->hooks_.pageReset(*window);
}

// Follows GTK's "map" signal, so it runs each time the window is mapped, not just the first.
void AppWindow::onMap(GtkWidget*, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    if (window->hooks_.mapped) window->hooks_.mapped(*window);
}

// TRUE keeps GTK from destroying the window, its default answer to a close request, which would
// leave window_ pointing at a destroyed widget. What closing means is up to the hook; without one
// the window stays open.
gboolean AppWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    if (window->hooks_.closeRequested) window->hooks_.closeRequested(*window);
    return TRUE;
}

void AppWindow::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    // Only a crash is named as such; the other reasons, such as passing the memory limit, are
    // logged as "terminated". Nothing is reloaded here.
    std::fprintf(stderr, "tolvek: the page of window %s ended (%s)\n", window->label().c_str(),
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    if (window->hooks_.processEnded) window->hooks_.processEnded(*window);
}

// The window manager may send several configure events for one change; the geometry is
// read once they have settled, and only changes are reported.
gboolean AppWindow::onConfigure(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    // At most one idle source is pending: five events before the loop goes idle lead to one
    // report.
    if (!window->geometryIdle_) {
        window->geometryIdle_ = g_idle_add(
            [](gpointer data) -> gboolean {
                auto* window = static_cast<AppWindow*>(data);
                // Cleared before the report, so that a change made by a hook can queue a new
                // reading and the destructor does not try to remove a source that is already
                // finishing.
                window->geometryIdle_ = 0;
                window->reportGeometry();
                return G_SOURCE_REMOVE;
            },
            window);
    }
    // FALSE lets GTK's own handling of the event go on, which it needs to lay out the window.
    return FALSE;
}

// Compares with the values last reported, whose starting values no real window has, so the first
// report sends both position and size. After that, a change of size alone sends only "resized".
// The new value is stored before the hook is called.
void AppWindow::reportGeometry() {
    if (!hooks_.changed) return;
    Point position = outerPosition();
    Size size = innerSize();
    if (position.x != lastPosition_.x || position.y != lastPosition_.y) {
        lastPosition_ = position;
        hooks_.changed(*this, "moved", {{"x", position.x}, {"y", position.y}});
    }
    if (size.width != lastSize_.width || size.height != lastSize_.height) {
        lastSize_ = size;
        hooks_.changed(*this, "resized", {{"width", size.width}, {"height", size.height}});
    }
}

gboolean AppWindow::onFocusChange(GtkWidget*, GdkEvent* event, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    // One handler serves both focus signals; the event's own field tells gaining the focus from
    // losing it.
    if (window->hooks_.changed) window->hooks_.changed(*window, "focus", event->focus_change.in != 0);
    return FALSE;
}

gboolean AppWindow::onButtonPress(GtkWidget*, GdkEvent* event, gpointer self) {
    auto* window = static_cast<AppWindow*>(self);
    // Root coordinates come as fractions and are cut to whole numbers. The time is kept because
    // the window manager uses it to place a later drag request among the user's actions.
    window->lastPress_ = {event->button.button, static_cast<int>(event->button.x_root), static_cast<int>(event->button.y_root),
                          event->button.time};
    return FALSE;
}

} // namespace tolvek::app
