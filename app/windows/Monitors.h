#pragma once

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace tolvek::app::Monitors {

// {name, position {x, y}, size {width, height}, workArea {position, size}, scaleFactor},
// in physical pixels; the work area leaves out panels and docks.
nlohmann::json describe(GdkMonitor* monitor);

// null when there is none
nlohmann::json current(GtkWindow* window);
nlohmann::json primary();
nlohmann::json atPoint(int physicalX, int physicalY);
nlohmann::json all();

} // namespace tolvek::app::Monitors
