#pragma once

namespace tolvek::app {

class Application;

// The shell's core services, present in every application: the event bus between the
// windows, application information and the window operations the pages need to show
// themselves.
void registerEventService(Application& app);
void registerAppInfoService(Application& app);
void registerWindowService(Application& app);
void registerCoreServices(Application& app);

// The host services, in the order their start-up steps run.
void registerHostServices(Application& app);

// The application's own commands (dock mode, login items).
void registerHostCommands(Application& app);

} // namespace tolvek::app
