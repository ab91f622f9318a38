#include "app/Application.h"
#include "app/services/Services.h"

namespace tolvek::app {

// The launch-agent login item has no Linux counterpart: the login item is the XDG
// autostart entry of the host commands, and this older mechanism never holds one.
void registerAutostartService(Application& app) {
    app.commands().add("autostart.isEnabled", [](const Call&, const CallReply& reply) { reply.resolve(false); });
    app.commands().add("autostart.disable", [](const Call&, const CallReply& reply) { reply.resolve(nullptr); });
}

} // namespace tolvek::app
