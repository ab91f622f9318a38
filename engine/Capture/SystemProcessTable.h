#pragma once

#include "engine/Capture/ResponsibleApp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// ResponsibleApp's facts about live processes, read from the process folder: the parent
// from "<root>/<pid>/stat", the executable from the "<root>/<pid>/exe" link (the name in
// "stat" when the link cannot be read, as for other users' processes). An application's
// identity is the id of the desktop entry that starts its executable, else the executable
// name; its display name is that entry's Name. Keeps no state between lookups objects.
namespace SystemProcessTable {

inline constexpr const char* defaultProcessRoot = "/proc";

// Lookups over the running system.
ResponsibleApp::Lookups lookups();

// Lookups over another process folder and other application folders (for tests). The
// desktop entries are read once, on the first identity asked of this lookups object.
ResponsibleApp::Lookups lookups(std::string processRoot, std::vector<std::string> applicationFolders);

// The parent pid; none when the process is unknown or its parent is not above 0.
std::optional<std::int32_t> parentOf(std::int32_t pid, const std::string& processRoot = defaultProcessRoot);

// The executable's file name, invalid UTF-8 replaced; none when it cannot be read or is empty.
std::optional<std::string> executableName(std::int32_t pid, const std::string& processRoot = defaultProcessRoot);

} // namespace SystemProcessTable

} // namespace tolvek::engine
