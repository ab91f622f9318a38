/*
 * Gives the pages control of the application's windows, the list of monitors and the creation of
 * new windows. Most operations are registered through a local helper that finds the target window
 * on each call, runs the operation and sends what it returns as the reply. Closing, destroying,
 * creating and the monitor queries do not fit that pattern and answer for themselves. Failures are
 * thrown as exceptions, before any reply is sent. Positions and sizes cross between physical and
 * logical units here, so each operation has to keep track of which one it holds.
 */
#include "app/Application.h"
#include "app/capabilities/Refusals.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"
#include "app/windows/Monitors.h"

#include <cmath>
#include <stdexcept>

namespace tolvek::app {

namespace {

using nlohmann::json;

// A window operation targets the window named by `label`, else the caller's own.
AppWindow& target(Application& app, const Call& call) {
    // The window is looked up anew for each call, because the reference is good only while that
    // window exists.
    std::string label = Arguments::optionalString(call, "label").value_or(call.window);
    AppWindow* window = app.windows().find(label);
    if (!window) throw std::invalid_argument("window not found: " + label);
    return *window;
}

// Two numbers of the call ("width", "height" or "x", "y") in logical units of the window;
// `type` says in which units the page gave them ("Logical" or "Physical", else `fallback`).
std::pair<int, int> logicalPair(const Call& call, const char* first, const char* second, const char* fallback, int scale) {
    std::optional<double> a = Arguments::optionalNumber(call, first);
    std::optional<double> b = Arguments::optionalNumber(call, second);
    // Names the argument that is really missing: the second if the first is there, otherwise the
    // first.
    if (!a || !b) throw std::invalid_argument(Refusals::invalidArgument(a ? second : first, call.command, "missing"));
    std::string type = Arguments::optionalString(call, "type").value_or(fallback);
    if (type != "Logical" && type != "Physical")
        throw std::invalid_argument(Refusals::invalidArgument("type", call.command, "expected Logical or Physical"));
    // The scale matters only for physical values: at scale 2, a physical 300 becomes 150 and 301
    // (150.5) rounds to 151. Logical values are divided by 1 and only rounded.
    double divisor = type == "Physical" ? scale : 1;
    return {static_cast<int>(std::lround(*a / divisor)), static_cast<int>(std::lround(*b / divisor))};
}

json point(AppWindow::Point p) { return {{"x", p.x}, {"y", p.y}}; }
json size(AppWindow::Size s) { return {{"width", s.width}, {"height", s.height}}; }

// Pages of our own only: "upgrade.html?requestId=..." or the same under our origin.
std::string ownPage(const std::string& url) {
    std::string origin = std::string(Bridge::origin) + "/";
    // Our own origin is stripped, so the full address and the relative one give the same page; any
    // other text is left as it is for the checks below.
    std::string page = url.rfind(origin, 0) == 0 ? url.substr(origin.size()) : url;
    // "://" marks another origin, a leading slash an absolute path, and ".." a way out of the
    // folder. The search covers the query too, so a parameter holding an unescaped address is
    // refused as well.
    if (page.empty() || page.find("://") != std::string::npos || page.front() == '/' || page.find("..") != std::string::npos)
        throw std::invalid_argument("not a page of this application: " + url);
    return page;
}

// Reads and checks the arguments that describe the window before creating it, so a refusal there
// leaves no half-made window behind.
void createWebview(Application& app, const Call& call) {
    WindowConfig config;
    config.label = Arguments::string(call, "label");
    // Labels are how every other command finds its window, so a second window under the same one
    // cannot be allowed.
    if (app.windows().find(config.label)) throw std::runtime_error("a window labelled " + config.label + " exists");
    config.page = ownPage(Arguments::string(call, "url"));
    config.title = Arguments::optionalString(call, "title").value_or(app.context().config.productName);
    config.width = static_cast<int>(Arguments::integer(call, "width", 800));
    config.height = static_cast<int>(Arguments::integer(call, "height", 600));
    if (config.width <= 0 || config.height <= 0)
        throw std::invalid_argument(Refusals::invalidArgument("width", call.command, "expected a positive size"));
    config.resizable = Arguments::flag(call, "resizable", true);
    config.closable = Arguments::flag(call, "closable", true);
    config.decorations = Arguments::flag(call, "decorations", true);
    config.alwaysOnTop = Arguments::flag(call, "alwaysOnTop", false);
    config.focus = Arguments::flag(call, "focus", true);
    // The window starts hidden whatever the page asked for, so that it can be centred before it is
    // first seen; the page's own `visible` is applied last.
    config.visible = false;
    AppWindow& window = app.createWindow(config);
    if (Arguments::flag(call, "center")) window.center();
    if (Arguments::flag(call, "visible", true)) window.show();
}

} // namespace

void registerWindowService(Application& app) {
    CommandRegistry& commands = app.commands();
    // Operations that answer from the target window alone.
    auto add = [&app, &commands](const char* name, std::function<json(AppWindow&, const Call&)> run) {
        // The function is moved into the stored handler, while the application is held by
        // reference and must outlive the registry's use of it.
        commands.add(name, [&app, run = std::move(run)](const Call& call, const CallReply& reply) {
            reply.resolve(run(target(app, call), call));
        });
    };
    add("window.show", [](AppWindow& w, const Call&) {
        w.show();
        // Null becomes a JSON null, the answer of operations that have nothing to report.
        return nullptr;
    });
    add("window.hide", [](AppWindow& w, const Call&) {
        w.hide();
        return nullptr;
    });
    add("window.setFocus", [](AppWindow& w, const Call&) {
        w.focus();
        return nullptr;
    });
    add("window.isVisible", [](AppWindow& w, const Call&) { return w.isVisible(); });
    add("window.isFocused", [](AppWindow& w, const Call&) { return w.isFocused(); });
    add("window.isMinimized", [](AppWindow& w, const Call&) { return w.isMinimized(); });
    add("window.isMaximized", [](AppWindow& w, const Call&) { return w.isMaximized(); });
    add("window.unminimize", [](AppWindow& w, const Call&) {
        w.unminimize();
        return nullptr;
    });
    add("window.toggleMaximize", [](AppWindow& w, const Call&) {
        w.toggleMaximize();
        return nullptr;
    });
    add("window.title", [](AppWindow& w, const Call&) { return w.title(); });
    add("window.setTitle", [](AppWindow& w, const Call& call) {
        w.setTitle(Arguments::string(call, "title"));
        return nullptr;
    });
    add("window.scaleFactor", [](AppWindow& w, const Call&) { return w.scaleFactor(); });
    add("window.outerPosition", [](AppWindow& w, const Call&) { return point(w.outerPosition()); });
    add("window.innerPosition", [](AppWindow& w, const Call&) {
        GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w.window()));
        // Without a mapped GDK window there is no origin on the screen to ask for, so the outer
        // position stands in.
        if (!surface || !gtk_widget_get_mapped(GTK_WIDGET(w.window()))) return point(w.outerPosition());
        int x = 0, y = 0;
        gdk_window_get_origin(surface, &x, &y);
        // GDK counts in logical units, so the origin is multiplied to physical pixels: (100, 40)
        // at scale 2 is reported as (200, 80).
        return point({x * w.scaleFactor(), y * w.scaleFactor()});
    });
    add("window.innerSize", [](AppWindow& w, const Call&) { return size(w.innerSize()); });
    add("window.outerSize", [](AppWindow& w, const Call&) { return size(w.outerSize()); });
    add("window.currentMonitor", [](AppWindow& w, const Call&) { return Monitors::current(w.window()); });
    add("window.setPosition", [](AppWindow& w, const Call& call) {
        // Positions come from monitor geometry, so physical unless said otherwise.
        auto [x, y] = logicalPair(call, "x", "y", "Physical", w.scaleFactor());
        // The pair is already logical here: a page that sends 400 without a type at scale 2 moves
        // the window to 200.
        w.setLogicalPosition(x, y);
        return nullptr;
    });
    add("window.setSize", [](AppWindow& w, const Call& call) {
        // Sizes are taken as logical unless said otherwise, the opposite of positions.
        auto [width, height] = logicalPair(call, "width", "height", "Logical", w.scaleFactor());
        // Checked after the conversion, because a small positive number can round to zero: 0.4
        // becomes 0 and is refused.
        if (width <= 0 || height <= 0)
            throw std::invalid_argument(Refusals::invalidArgument("width", call.command, "expected a positive size"));
        w.setLogicalSize(width, height);
        return nullptr;
    });
    add("window.center", [](AppWindow& w, const Call&) {
        w.center();
        return nullptr;
    });
    add("window.setVisibleOnAllWorkspaces", [](AppWindow& w, const Call& call) {
        w.setVisibleOnAllWorkspaces(Arguments::flag(call, "visible", true));
        return nullptr;
    });
    add("window.startDragging", [](AppWindow& w, const Call&) {
        w.startDragging();
        return nullptr;
    });
    // X11 offers no way to keep a window out of screen captures: asking for it fails, so
    // the page keeps its setting honest.
    add("window.setContentProtected", [](AppWindow&, const Call& call) {
        // A call without the flag counts as asking for protection and fails. Switching it off
        // succeeds, since there is nothing to undo.
        if (Arguments::flag(call, "protected", true)) throw std::runtime_error("content protection is not available on this system");
        return nullptr;
    });
    // Closing asks as the window manager's close does; both name their window.
    commands.add("window.close", [&app](const Call& call, const CallReply& reply) {
        // The label is required here and does not fall back to the caller, so a page cannot close
        // itself by leaving it out.
        std::string label = Arguments::string(call, "label");
        AppWindow* window = app.windows().find(label);
        if (!window) throw std::invalid_argument("window not found: " + label);
        // This only requests the close: a delete-event handler may still keep the window open, so
        // the reply means that it was asked, not that the window is gone.
        gtk_window_close(window->window());
        reply.resolve(nullptr);
    });
    commands.add("window.destroy", [&app](const Call& call, const CallReply& reply) {
        std::string label = Arguments::string(call, "label");
        // Checked here so that an unknown label reaches the page as an error.
        if (!app.windows().find(label)) throw std::invalid_argument("window not found: " + label);
        app.destroyWindow(label);
        reply.resolve(nullptr);
    });
    commands.add("window.primaryMonitor", [](const Call&, const CallReply& reply) { reply.resolve(Monitors::primary()); });
    commands.add("window.availableMonitors", [](const Call&, const CallReply& reply) { reply.resolve(Monitors::all()); });
    commands.add("window.monitorFromPoint", [](const Call& call, const CallReply& reply) {
        std::optional<double> x = Arguments::optionalNumber(call, "x");
        std::optional<double> y = Arguments::optionalNumber(call, "y");
        // Both coordinates are needed; there is no default point.
        if (!x || !y) throw std::invalid_argument(Refusals::invalidArgument("x", call.command, "expected x and y"));
        reply.resolve(Monitors::atPoint(*x, *y));
    });
    // Not registered through the helper, which would look for an existing window under the label
    // that is about to be created.
    commands.add("webview.create", [&app](const Call& call, const CallReply& reply) {
        createWebview(app, call);
        reply.resolve(nullptr);
    });
}

} // namespace tolvek::app
