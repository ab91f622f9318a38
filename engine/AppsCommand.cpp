#include "engine/Capture/DesktopEntries.h"
#include "engine/Commands.h"
#include "engine/Protocol/AuxiliaryEvents.h"
#include "engine/Protocol/EventEmitter.h"

#include <algorithm>
#include <strings.h>

namespace tolvek::engine {

// The `apps` command: one `installed_app` event per application of the desktop's menus,
// ordered by name, so the desktop application can offer them for exclusion.
void runApps() {
    DesktopEntries entries = DesktopEntries::scan(DesktopEntries::standardFolders());
    std::vector<DesktopEntries::Entry> apps = entries.applications();
    std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
        const int byName = ::strcasecmp(a.name.c_str(), b.name.c_str());
        return byName != 0 ? byName < 0 : a.id < b.id;
    });
    for (const DesktopEntries::Entry& app : apps) {
        protocol::InstalledAppEvent event;
        event.id = app.id;
        event.name = app.name;
        protocol::EventEmitter::shared().emit(event);
    }
}

} // namespace tolvek::engine
