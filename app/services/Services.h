#pragma once

#include "app/bridge/CommandRegistry.h"
#include "app/capabilities/ScopeBases.h"

#include <functional>

namespace tolvek::app {

class Application;
class ChildProcesses;
class HttpRequests;
class PersistedScopes;
class SqlDatabases;
class Updates;

// The shell's core services, present in every application: the event bus between the
// windows, application information, paths, windows and the tray icon.
void registerEventService(Application& app);
void registerAppInfoService(Application& app);
void registerWindowService(Application& app);
void registerTrayService(Application& app);
void registerCoreServices(Application& app);

// The host services, in the order their start-up steps run.
void registerHostServices(Application& app);

// The application's own commands (dock mode, login items).
void registerHostCommands(Application& app);

// The commands of the services that need no display, so tests can run them on their own.
void registerPathCommands(CommandRegistry& commands, std::function<const ScopeBases&()> bases);
void registerFileCommands(CommandRegistry& commands);
void registerSqlCommands(CommandRegistry& commands, SqlDatabases& databases);
void registerShellCommands(CommandRegistry& commands, ChildProcesses& children);
void registerHttpCommands(CommandRegistry& commands, HttpRequests& requests);
void registerUpdaterCommands(CommandRegistry& commands, std::function<Updates&()> updates);
void registerHostInfoCommands(CommandRegistry& commands);

// The host services that need the application (its windows, its end).
void registerOpenerService(Application& app);
void registerProcessService(Application& app);
void registerDialogService(Application& app, std::function<PersistedScopes&()> scopes);
void registerGlobalShortcutService(Application& app);
void registerClipboardService(Application& app);
void registerAutostartService(Application& app);

} // namespace tolvek::app
