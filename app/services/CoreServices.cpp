#include "app/Application.h"
#include "app/services/Services.h"
#include "app/services/host/HostInfo.h"
#include "app/services/http/HttpRequests.h"
#include "app/services/scopes/PersistedScopes.h"
#include "app/services/shell/ChildProcesses.h"
#include "app/services/sql/SqlDatabases.h"
#include "app/services/updater/Updates.h"
#include "app/startup/LibraryCheck.h"

namespace tolvek::app {

namespace {

// The programs shipped with the application ("binaries/tolvek-core") lie in the folder of
// its executable.
std::string programFolder(const Application& app) {
    const std::string& executable = app.executablePath();
    return executable.substr(0, executable.rfind('/'));
}

ChildProcesses::Notify toWindow(Application& app) {
    return [&app](const std::string& window, const std::string& event, const nlohmann::json& payload) {
        app.post(window, event, payload);
    };
}

} // namespace

void registerCoreServices(Application& app) {
    registerEventService(app);
    registerAppInfoService(app);
    registerWindowService(app);
    registerTrayService(app);
    registerPathCommands(app.commands(), [&app]() -> const ScopeBases& { return app.context().checker->bases(); });
    registerHostInfoCommands(app.commands());
}

void registerHostServices(Application& app) {
    registerOpenerService(app);

    auto& children = app.keep(std::make_unique<ChildProcesses>(programFolder(app), toWindow(app)));
    registerShellCommands(app.commands(), children);
    app.onPageGone([&children](const std::string& window) { children.end(window, [] {}); });
    app.onShutdown([&children](std::function<void()> done) { children.end(std::nullopt, std::move(done)); });

    auto& databases = app.keep(std::make_unique<SqlDatabases>());
    registerSqlCommands(app.commands(), databases);
    app.onPageGone([&databases](const std::string& window) { databases.closeWindow(window); });
    // The library is the one database. What the first page reads is checked before it opens
    // the file; the whole file behind that, while the page reads and draws its list, and
    // nothing is written to it until that check has passed. Damage found then reaches the
    // main window, which shows it as at start.
    app.onBuilt([&app, &databases] {
        ScopeBases bases = app.context().checker->bases();
        std::string library = LibraryCheck::databasePath(bases);
        databases.allow({library});
        databases.onRefused([&app](const std::string&, const std::string& refusal) {
            app.post("main", "tolvek:library-damaged", {{"error", refusal}});
        });
        databases.checkBeforeOpening(
            library, [bases] { return LibraryCheck::refusalFor(bases, LibraryCheck::Scope::firstRead); },
            [bases](const std::atomic<bool>& cancelled) {
                return LibraryCheck::refusalFor(bases, LibraryCheck::Scope::whole, &cancelled);
            });
    });

    registerProcessService(app);
    registerFileCommands(app.commands());

    auto scopes = std::make_shared<std::unique_ptr<PersistedScopes>>();
    registerDialogService(app, [scopes]() -> PersistedScopes& { return **scopes; });

    auto& requests = app.keep(std::make_unique<HttpRequests>());
    registerHttpCommands(app.commands(), requests);

    registerGlobalShortcutService(app);

    auto updates = std::make_shared<std::unique_ptr<Updates>>();
    app.onBuilt([&app, updates] {
        const AppConfig& config = app.context().config;
        Updater::Config settings{config.updateEndpoints, config.updatePublicKey, config.version, Updater::currentTarget(),
                                 programFolder(app)};
        *updates = std::make_unique<Updates>(settings, toWindow(app));
    });
    registerUpdaterCommands(app.commands(), [updates]() -> Updates& { return **updates; });

    registerClipboardService(app);
    registerAutostartService(app);

    // persisted-scope: what the dialog granted in earlier launches is granted again before
    // any window exists, so before any page calls.
    app.onBuilt([&app, scopes] {
        CapabilityChecker& checker = *app.context().checker;
        *scopes = std::make_unique<PersistedScopes>(checker, checker.bases().appData + "/persisted-scope.json");
        (*scopes)->load();
    });
}

void registerHostInfoCommands(CommandRegistry& commands) {
    commands.add("host.info", [](const Call&, const CallReply& reply) { reply.resolve(hostInfo()); });
}

} // namespace tolvek::app
