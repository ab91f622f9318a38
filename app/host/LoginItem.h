#pragma once

#include <string>

// The application's login item on Linux: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop.
namespace tolvek::app::LoginItem {

std::string entryPath(const std::string& identifier);

// "enabled" when the entry exists and is not switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false), else "notRegistered". Never fails.
std::string status(const std::string& entry);

// Writes the entry (replacing it whole) to start `executable`. Throws std::runtime_error
// with the system's error text.
void install(const std::string& entry, const std::string& executable, const std::string& name);
// Removes the entry; an entry that does not exist is no failure.
void uninstall(const std::string& entry);

// `executable` as one argument of an Exec line, quoted as desktop entries require.
std::string execArgument(const std::string& executable);

} // namespace tolvek::app::LoginItem
