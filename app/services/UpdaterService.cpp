/*
 * Exposes the updater to the pages: check, download, install, and the closing of a resource. Apart
 * from the check, each step names its object by the `rid` argument and passes the calling window
 * along. The Updates object is fetched through a function on each call, so it need not exist when
 * the commands are registered.
 */
#include "app/events/EventBus.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"
#include "app/services/updater/Updates.h"

#include <stdexcept>

namespace tolvek::app {

void registerUpdaterCommands(CommandRegistry& commands, std::function<Updates&()> updates) {
    commands.add("updater.check", [updates](const Call& call, const CallReply& reply) { updates().check(call.window, reply); });
    commands.add("updater.download", [updates](const Call& call, const CallReply& reply) {
        std::string event = Arguments::string(call, "event");
        // A bad event name is refused before the download begins.
        if (std::optional<std::string> refusal = EventBus::checkName(event)) throw std::invalid_argument(*refusal);
        updates().download(call.window, Arguments::unsignedInteger(call, "rid"), event, reply);
    });
    commands.add("updater.install", [updates](const Call& call, const CallReply& reply) {
        updates().install(call.window, Arguments::unsignedInteger(call, "rid"), reply);
    });
    commands.add("resources.close", [updates](const Call& call, const CallReply& reply) {
        updates().close(call.window, Arguments::unsignedInteger(call, "rid"));
        // Unlike the other three, close is not given the reply, so the answer is sent here.
        reply.resolve(nullptr);
    });
}

} // namespace tolvek::app
