#pragma once

#include "engine/Capture/ResponsibleApp.h"

#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

// Names a process's application from what the kernel shows of it, in this order: our
// own programs by their executable's full path, a Flatpak sandbox's application id, the
// desktop entry that starts its executable (from the base lookups), the application id
// of its systemd scope or service, and last the executable name.
namespace ProcessIdentity {

// The full paths of our own programs.
struct OwnPrograms {
    std::string engine;             // this program, "dev.tolvek.core"
    std::vector<std::string> shell; // where the desktop application lies, "dev.tolvek.app"

    // The running engine and the shell beside it: the engine ships as
    // "<folder>/binaries/tolvek-core" beside "<folder>/tolvek" (builds keep both in one
    // folder). Unknown paths stay empty and match nothing.
    static OwnPrograms current();
};

// `base` supplies parents, executable names, names and the desktop-entry identity
// (SystemProcessTable); `processRoot` is the process folder ("/proc").
ResponsibleApp::Lookups lookups(ResponsibleApp::Lookups base, std::string processRoot, OwnPrograms own);

// The application id in a process's cgroup file ("0::/.../app-gnome-org.gnome.Terminal-42.scope"
// gives "org.gnome.Terminal"); none outside an application scope or service.
std::optional<std::string> scopeApplicationId(const std::string& cgroupText);

// The application name in a Flatpak sandbox's info file.
std::optional<std::string> flatpakApplicationId(const std::string& infoText);

} // namespace ProcessIdentity

} // namespace tolvek::engine
