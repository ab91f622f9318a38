#include "app/Application.h"
#include "app/services/Services.h"

namespace tolvek::app {

void registerCoreServices(Application& app)
{
    registerEventService(app);
    registerAppInfoService(app);
    registerWindowService(app);
}

void registerHostServices(Application&)
{
    // In this order: opener, shell (child processes with the sidecar binaries/tolvek-core),
    // sql, process, fs, dialog, http, global-shortcut, updater, clipboard-manager,
    // autostart, persisted-scope. Each adds its commands here as it is built; a call of a
    // command no service provides fails with the not-found message.
}

void registerHostCommands(Application&)
{
    // set_dock_mode and the login_item_* commands join here.
}

} // namespace tolvek::app
