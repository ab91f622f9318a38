/*
 * Lists the monitors in physical pixels and finds the one that holds a window, is the primary or
 * lies under a point. The list is read afresh for each question: from the X server's RandR
 * monitors first, and from GDK when that gives none. The server's numbers are physical already,
 * while GDK's are logical and get multiplied by the scale. The window manager's work area covers
 * the whole desktop, so for the server's list it is cut down to each monitor. The JSON functions
 * are thin wrappers that describe the monitor found, or give null.
 */
#include "app/windows/Monitors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace tolvek::app::Monitors {

using nlohmann::json;

namespace {

// The JSON library reads a list of pairs that start with strings as an object, so this gives
// "position" and "size" objects, not arrays.
json rectangle(const Area& area) {
    return {{"position", {{"x", area.x}, {"y", area.y}}}, {"size", {{"width", area.width}, {"height", area.height}}}};
}

std::optional<Area> intersection(const Area& a, const Area& b) {
    int left = std::max(a.x, b.x);
    int top = std::max(a.y, b.y);
    int right = std::min(a.x + a.width, b.x + b.width);
    int bottom = std::min(a.y + a.height, b.y + b.height);
    // Right and bottom edges are exclusive, so areas that only touch share nothing: for x from 0
    // to 1920 and from 1920 to 3840, left and right are both 1920.
    if (right <= left || bottom <= top) return std::nullopt;
    return Area{left, top, right - left, bottom - top};
}

// One property of the root window as 32-bit items (longs in Xlib's hands).
std::vector<long> rootCardinals(Display* x, const char* name) {
    // True asks only for an atom that already exists. If there is none, no window can carry the
    // property, and the result is empty.
    Atom property = XInternAtom(x, name, True);
    if (property == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, DefaultRootWindow(x), property, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success ||
        !data)
        return {};
    std::vector<long> values;
    // Xlib hands over 32-bit items as longs, even where a long has 64 bits, so the data must be
    // read as long. The values are copied before the buffer is freed.
    if (type == XA_CARDINAL && format == 32) values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    XFree(data);
    return values;
}

// The window manager's work area of the current desktop, in X pixels.
std::optional<Area> desktopWorkArea(Display* x) {
    std::vector<long> areas = rootCardinals(x, "_NET_WORKAREA");
    std::vector<long> current = rootCardinals(x, "_NET_CURRENT_DESKTOP");
    size_t desktop = current.empty() || current[0] < 0 ? 0 : static_cast<size_t>(current[0]);
    // The property holds four numbers per desktop, so desktop 2 uses items 8 to 11 and needs 12 in
    // the list. If the list is too short for the current desktop, the first desktop's area is
    // used.
    if (areas.size() < (desktop + 1) * 4) desktop = 0;
    if (areas.size() < 4) return std::nullopt;
    const long* a = &areas[desktop * 4];
    if (a[2] <= 0 || a[3] <= 0 || a[2] > INT_MAX || a[3] > INT_MAX) return std::nullopt;
    return Area{static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]), static_cast<int>(a[3])};
}

// GDK uses one window scale for a whole X11 screen, so the first monitor's value serves for all.
// It is at least 1, as callers divide by it.
int windowScale(GdkDisplay* display) {
    GdkMonitor* first = gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
    return first ? std::max(1, gdk_monitor_get_scale_factor(first)) : 1;
}

// The server's monitor list (RandR 1.5); empty when the server keeps none.
std::vector<Monitor> serverMonitors(GdkDisplay* display) {
    // The Xlib calls below need an X11 display; on another backend the empty result makes list()
    // turn to GDK.
    if (!GDK_IS_X11_DISPLAY(display)) return {};
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(x, &eventBase, &errorBase) || !XRRQueryVersion(x, &major, &minor) || (major == 1 && minor < 5)) return {};
    int count = 0;
    // An X error would otherwise end the program. The trap turns it into a code, and a failed
    // request into an empty list.
    gdk_x11_display_error_trap_push(display);
    XRRMonitorInfo* found = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
    if (gdk_x11_display_error_trap_pop(display) != 0 || !found) return {};
    std::optional<Area> desktop = desktopWorkArea(x);
    int scale = windowScale(display);
    std::vector<Monitor> monitors;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& info = found[i];
        if (info.width <= 0 || info.height <= 0) continue;
        Monitor monitor;
        if (char* name = info.name != None ? XGetAtomName(x, info.name) : nullptr) {
            monitor.name = name;
            XFree(name);
        }
        monitor.geometry = {info.x, info.y, info.width, info.height};
        monitor.workArea = workAreaWithin(monitor.geometry, desktop);
        monitor.scaleFactor = scale;
        monitor.primary = info.primary != 0;
        monitors.push_back(monitor);
    }
    XRRFreeMonitors(found);
    return monitors;
}

// GDK's areas are logical and each is multiplied by its monitor's own scale: 1920 x 1080 at scale
// 2 becomes 3840 x 2160. A missing model becomes an empty name, which describe() turns into null.
std::vector<Monitor> gdkMonitors(GdkDisplay* display) {
    std::vector<Monitor> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* source = gdk_display_get_monitor(display, i);
        int scale = gdk_monitor_get_scale_factor(source);
        GdkRectangle geometry{}, workArea{};
        gdk_monitor_get_geometry(source, &geometry);
        gdk_monitor_get_workarea(source, &workArea);
        const char* model = gdk_monitor_get_model(source);
        monitors.push_back({model ? model : "",
                            {geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale},
                            {workArea.x * scale, workArea.y * scale, workArea.width * scale, workArea.height * scale},
                            scale,
                            gdk_monitor_is_primary(source) != FALSE});
    }
    return monitors;
}

// When no monitor is marked as primary, the first in the list takes its place.
std::optional<Monitor> primaryOf(const std::vector<Monitor>& monitors) {
    if (monitors.empty()) return std::nullopt;
    auto primary = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
    return primary != monitors.end() ? *primary : monitors.front();
}

json describeOrNull(const std::optional<Monitor>& monitor) { return monitor ? describe(*monitor) : json(); }

} // namespace

std::vector<Monitor> list() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return {};
    std::vector<Monitor> monitors = serverMonitors(display);
    return monitors.empty() ? gdkMonitors(display) : monitors;
}

Area workAreaWithin(const Area& monitor, const std::optional<Area>& desktopWorkArea) {
    if (!desktopWorkArea) return monitor;
    // With two 1920 x 1080 monitors side by side and a desktop area of 3840 x 1050 at (0, 30), the
    // right one gets 1920 x 1050 at (1920, 30). A monitor that shares nothing with the desktop
    // area keeps its full area.
    return intersection(monitor, *desktopWorkArea).value_or(monitor);
}

// Picks the monitor sharing the most pixels with the frame; on a tie the earlier one stays. A
// frame from x 1800 to 2200 over two monitors 1920 wide has 120 columns on the first and 280 on
// the second, so the second wins. An empty frame counts as one pixel, so it can still be placed.
std::optional<Monitor> holding(const std::vector<Monitor>& monitors, const Area& frame) {
    const Monitor* best = nullptr;
    int64_t bestOverlap = 0;
    for (const Monitor& monitor : monitors) {
        std::optional<Area> shared =
            intersection(monitor.geometry, {frame.x, frame.y, std::max(frame.width, 1), std::max(frame.height, 1)});
        int64_t overlap = shared ? int64_t(shared->width) * shared->height : 0;
        if (overlap > bestOverlap) best = &monitor, bestOverlap = overlap;
    }
    if (best) return *best;
    // Off every monitor: the nearest one, measured from the frame's centre.
    int64_t bestDistance = INT64_MAX;
    int64_t cx = int64_t(frame.x) + frame.width / 2, cy = int64_t(frame.y) + frame.height / 2;
    for (const Monitor& monitor : monitors) {
        const Area& g = monitor.geometry;
        // The distance to the monitor's nearest column, 0 when the centre lies within its span:
        // for columns 0 to 1919 and a centre at 2000 it is 81. Squared distances are enough for
        // comparing.
        int64_t dx = std::max<int64_t>({int64_t(g.x) - cx, 0, cx - (int64_t(g.x) + g.width - 1)});
        int64_t dy = std::max<int64_t>({int64_t(g.y) - cy, 0, cy - (int64_t(g.y) + g.height - 1)});
        int64_t distance = dx * dx + dy * dy;
        if (distance < bestDistance) best = &monitor, bestDistance = distance;
    }
    return best ? std::optional<Monitor>(*best) : std::nullopt;
}

json describe(const Monitor& monitor) {
    json out = rectangle(monitor.geometry);
    out["name"] = monitor.name.empty() ? json() : json(monitor.name);
    out["workArea"] = rectangle(monitor.workArea);
    out["scaleFactor"] = monitor.scaleFactor;
    return out;
}

// A window that is not realized has no frame and gives none. Otherwise the frame is scaled to
// physical pixels, the unit of the monitors it is compared with.
std::optional<Monitor> ofWindow(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (!surface) return std::nullopt;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(surface, &frame);
    int scale = gdk_window_get_scale_factor(surface);
    return holding(list(), {frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale});
}

json current(GtkWindow* window) { return describeOrNull(ofWindow(window)); }

json primary() { return describeOrNull(primaryOf(list())); }

json atPoint(double physicalX, double physicalY) {
    for (const Monitor& monitor : list()) {
        const Area& g = monitor.geometry;
        // Right and bottom edges are exclusive, so x = 1920 belongs to the right one of two
        // monitors 1920 wide. A point off every monitor gives null, with no search for the nearest
        // as in holding().
        if (physicalX >= g.x && physicalX < g.x + g.width && physicalY >= g.y && physicalY < g.y + g.height) return describe(monitor);
    }
    return nullptr;
}

json all() {
    // Starts as an array so that having no monitors gives an empty list and not null.
    json out = json::array();
    for (const Monitor& monitor : list()) out.push_back(describe(monitor));
    return out;
}

} // namespace tolvek::app::Monitors
