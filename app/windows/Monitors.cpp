#include "app/windows/Monitors.h"

namespace tolvek::app::Monitors {

using nlohmann::json;

namespace {

json rectangle(const GdkRectangle& area, int scale) {
    return {{"position", {{"x", area.x * scale}, {"y", area.y * scale}}},
            {"size", {{"width", area.width * scale}, {"height", area.height * scale}}}};
}

GdkMonitor* primaryMonitor(GdkDisplay* display) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

} // namespace

json describe(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{};
    GdkRectangle workArea{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workArea);
    const char* model = gdk_monitor_get_model(monitor);
    json out = rectangle(geometry, scale);
    out["name"] = model ? json(model) : json();
    out["workArea"] = rectangle(workArea, scale);
    out["scaleFactor"] = scale;
    return out;
}

json current(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    return describe(surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr);
}

json primary() { return describe(primaryMonitor(gdk_display_get_default())); }

json atPoint(int physicalX, int physicalY) {
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        int scale = gdk_monitor_get_scale_factor(monitor);
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        if (physicalX >= area.x * scale && physicalX < (area.x + area.width) * scale && physicalY >= area.y * scale &&
            physicalY < (area.y + area.height) * scale)
            return describe(monitor);
    }
    return nullptr;
}

json all() {
    GdkDisplay* display = gdk_display_get_default();
    json out = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) out.push_back(describe(gdk_display_get_monitor(display, i)));
    return out;
}

} // namespace tolvek::app::Monitors
