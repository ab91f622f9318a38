#pragma once

#include <optional>
#include <string>

// The pages learn the local time zone from TZ through ICU, which reads only a zone's name
// ("Europe/Berlin"). The C library also reads a path to a zone file, a form systems and users
// set (":/etc/localtime", to spare every process a look at the file, or a file under the
// zone database): given one, every page showed UTC as local time while the engine's logs
// and the C library kept the real zone. Before any web process starts, such a TZ is given as
// the name of the zone it points to.
namespace tolvek::app::TimeZoneSetting {

// What TZ should hold for the pages when it holds `value` (none: unset): the same value when
// ICU reads it as the C library does or when the path names no zone (a missing file, a file
// outside a zone database); the zone's name, without the database's "posix/" or "right/"
// folders, when the path, or the file a link in it leads to, lies in a "zoneinfo" folder;
// none when the path is the system's own zone file (`systemZoneFile`) and that is no link to
// a named zone, for then ICU and the C library both read that file themselves; and for a
// rule of whole hours without summer time ("EST5", "JST-9"), the "Etc/GMT" zone of that
// offset. Rules with summer time or parts of an hour have no name ICU reads and stay.
std::optional<std::string> forPages(const std::optional<std::string>& value, const std::string& systemZoneFile = "/etc/localtime");

// Rewrites TZ in this process's environment as `forPages` says; call it before any thread or
// web process starts.
void apply();

} // namespace tolvek::app::TimeZoneSetting
