#include "app/Application.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"

#include <stdexcept>

namespace tolvek::app {

namespace {

// A window operation targets the window named by `label`, else the caller's own.
AppWindow& target(Application& app, const Call& call)
{
    std::string label = Arguments::optionalString(call, "label").value_or(call.window);
    AppWindow* window = app.windows().find(label);
    if (!window)
        throw std::invalid_argument("window not found: " + label);
    return *window;
}

} // namespace

void registerWindowService(Application& app)
{
    CommandRegistry& commands = app.commands();
    commands.add("window.show", [&app](const Call& call, const CallReply& reply) {
        target(app, call).show();
        reply.resolve(nullptr);
    });
    commands.add("window.hide", [&app](const Call& call, const CallReply& reply) {
        target(app, call).hide();
        reply.resolve(nullptr);
    });
    commands.add("window.setFocus", [&app](const Call& call, const CallReply& reply) {
        target(app, call).focus();
        reply.resolve(nullptr);
    });
    commands.add("window.isVisible", [&app](const Call& call, const CallReply& reply) {
        reply.resolve(target(app, call).isVisible());
    });
}

} // namespace tolvek::app
