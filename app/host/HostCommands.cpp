/*
 * Registers the commands that set the dock mode and manage the autostart entry. The handlers pass
 * the work to Application or LoginItem and then resolve the reply; when something throws first,
 * the reply is not resolved here.
 */
#include "app/Application.h"
#include "app/host/LoginItem.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"
#include "app/windows/MainThread.h"

#include <stdexcept>

namespace tolvek::app {

// The handlers keep a reference to app, so it must outlive their use.
void registerHostCommands(Application& app) {
    CommandRegistry& commands = app.commands();
    commands.add("set_dock_mode", [&app](const Call& call, const CallReply& reply) {
        std::string mode = Arguments::string(call, "mode");
        if (mode != "dock" && mode != "menubar") throw std::invalid_argument("invalid dock mode: " + mode);
        // mode is copied, so the task does not depend on the handler's local variable.
        runOnMainThread([&app, mode] { app.setDockMode(mode); });
        reply.resolve(nullptr);
    });
    auto entry = [&app] { return LoginItem::entryPath(app.context().config.identifier); };
    commands.add("login_item_status", [entry](const Call&, const CallReply& reply) { reply.resolve(LoginItem::status(entry())); });
    commands.add("login_item_register", [&app, entry](const Call&, const CallReply& reply) {
        LoginItem::install(entry(), app.executablePath(), app.context().config.productName);
        reply.resolve(nullptr);
    });
    commands.add("login_item_unregister", [entry](const Call&, const CallReply& reply) {
        LoginItem::uninstall(entry());
        reply.resolve(nullptr);
    });
    // The launch agent of the older mechanism has no Linux counterpart, so there is never
    // one to report, and it never shares the autostart entry above.
    commands.add("login_item_legacy_status", [](const Call& call, const CallReply& reply) {
        // The value is not used: the answer below does not depend on the path.
        Arguments::string(call, "path");
        reply.resolve("notFound");
    });
}

} // namespace tolvek::app
