/*
 * Lets pages register global shortcuts that come back to them as events. The shared holder starts
 * empty, is filled once the application is built and is emptied at shutdown; every handler
 * captures the same holder and so sees these changes. Shortcuts belong to the calling window and
 * are removed when its page goes away.
 */
#include "app/Application.h"
#include "app/events/EventBus.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"
#include "app/services/shortcuts/GlobalShortcuts.h"

#include <stdexcept>

namespace tolvek::app {

void registerGlobalShortcutService(Application& app) {
    // Made when the windows exist: the key grab needs the display.
    auto shortcuts = std::make_shared<std::unique_ptr<GlobalShortcuts>>();
    app.onBuilt([&app, shortcuts] {
        *shortcuts =
            std::make_unique<GlobalShortcuts>([&app](const std::string& window, const std::string& event,
                                                     const nlohmann::json& payload) { app.events().emitTo(window, event, payload); });
    });
    app.commands().add("globalShortcut.register", [shortcuts](const Call& call, const CallReply& reply) {
        std::string event = Arguments::string(call, "event");
        // The name is checked at registration, so a bad one fails here and not later when the key
        // is pressed.
        if (std::optional<std::string> refusal = EventBus::checkName(event)) throw std::invalid_argument(*refusal);
        // Holds before the build step and after shutdown, when the holder is empty.
        if (!*shortcuts) throw std::runtime_error("global shortcuts are not available");
        (*shortcuts)->add(call.window, Arguments::string(call, "shortcut"), event);
        reply.resolve(nullptr);
    });
    app.commands().add("globalShortcut.unregister", [shortcuts](const Call& call, const CallReply& reply) {
        // Without a manager there is nothing to remove, so the call still succeeds.
        if (*shortcuts) (*shortcuts)->remove(call.window, Arguments::string(call, "shortcut"));
        reply.resolve(nullptr);
    });
    app.onPageGone([shortcuts](const std::string& window) {
        if (*shortcuts) (*shortcuts)->removeAll(window);
    });
    app.onShutdown([shortcuts](std::function<void()> done) {
        // Destroys the manager before reporting done, so shutdown does not move on while it still
        // exists.
        shortcuts->reset();
        done();
    });
}

} // namespace tolvek::app
