/*
 * Connects the pages to the application's event bus. Listening and unlistening act for the calling
 * window, whose name comes from the call and not from an argument; emitting goes through emit or,
 * for a named target, emitTo. Event names pass eventName() before they reach the bus.
 */
#include "app/Application.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"

#include <stdexcept>

namespace tolvek::app {

namespace {
std::string eventName(const Call& call) {
    std::string event = Arguments::string(call, "event");
    // checkName returns a refusal text for a bad name and nothing for a good one.
    if (std::optional<std::string> refusal = EventBus::checkName(event)) throw std::invalid_argument(*refusal);
    return event;
}
} // namespace

void registerEventService(Application& app) {
    CommandRegistry& commands = app.commands();
    commands.add("event.listen", [&app](const Call& call, const CallReply& reply) {
        reply.resolve(app.events().listen(call.window, eventName(call)));
    });
    commands.add("event.unlisten", [&app](const Call& call, const CallReply& reply) {
        app.events().unlisten(call.window, Arguments::unsignedInteger(call, "id"));
        reply.resolve(nullptr);
    });
    commands.add("event.emit", [&app](const Call& call, const CallReply& reply) {
        // A call without a payload emits null.
        app.events().emit(eventName(call), Arguments::value(call, "payload"));
        reply.resolve(nullptr);
    });
    commands.add("event.emitTo", [&app](const Call& call, const CallReply& reply) {
        std::string target = Arguments::string(call, "target");
        app.events().emitTo(target, eventName(call), Arguments::value(call, "payload"));
        reply.resolve(nullptr);
    });
}

} // namespace tolvek::app
