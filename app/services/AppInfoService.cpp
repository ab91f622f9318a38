/*
 * Registers four commands that take no arguments and answer at once. Three read the configuration
 * when called, not when registered, through a captured reference, so the application must outlive
 * them.
 */
#include "app/Application.h"
#include "app/services/Services.h"

#include <webkit2/webkit2.h>

namespace tolvek::app {

void registerAppInfoService(Application& app) {
    CommandRegistry& commands = app.commands();
    commands.add("app.name", [&app](const Call&, const CallReply& reply) { reply.resolve(app.context().config.productName); });
    commands.add("app.version", [&app](const Call&, const CallReply& reply) { reply.resolve(app.context().config.version); });
    commands.add("app.identifier", [&app](const Call&, const CallReply& reply) { reply.resolve(app.context().config.identifier); });
    commands.add("app.shellVersion", [](const Call&, const CallReply& reply) {
        // These functions report the library loaded at run time, not the headers compiled against:
        // 2, 44 and 1 give "WebKitGTK 2.44.1".
        reply.resolve("WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                      "." + std::to_string(webkit_get_micro_version()));
    });
}

} // namespace tolvek::app
