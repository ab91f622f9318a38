#pragma once

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolvek::app::Monitors {

// A rectangle of the screen in physical pixels.
struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct Monitor {
    std::string name; // empty when the server gives none
    Area geometry;
    Area workArea; // leaves out panels and docks
    int scaleFactor = 1;
    bool primary = false;
};

// The monitors as the X server defines them (its monitor list, which also holds monitors
// made of part of an output or of several outputs), else as GDK reports them.
std::vector<Monitor> list();

// The part of `monitor` that the desktop's work area covers; the whole monitor when the
// work area is unknown or leaves nothing of it.
Area workAreaWithin(const Area& monitor, const std::optional<Area>& desktopWorkArea);

// The monitor that holds most of `frame`, else the one nearest to it; none for no monitors.
std::optional<Monitor> holding(const std::vector<Monitor>& monitors, const Area& frame);

// {name, position {x, y}, size {width, height}, workArea {position, size}, scaleFactor},
// in physical pixels.
nlohmann::json describe(const Monitor& monitor);

// The monitor a window is on (from where its frame is, shown or not), its work area among them.
std::optional<Monitor> ofWindow(GtkWindow* window);

// null when there is none
nlohmann::json current(GtkWindow* window);
nlohmann::json primary();
nlohmann::json atPoint(double physicalX, double physicalY);
nlohmann::json all();

} // namespace tolvek::app::Monitors
