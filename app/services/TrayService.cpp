/*
 * Connects page calls to the tray icons, and the icons' events back to the windows. The handlers
 * share a map from icon id to the window that created it. Creating an icon fills the map and
 * removing one clears its entry; when a window's page goes away, the icons still listed under it
 * are removed too.
 */
#include "app/Application.h"
#include "app/events/EventBus.h"
#include "app/services/Arguments.h"
#include "app/services/Services.h"
#include "app/services/tray/TrayIcons.h"

#include <stdexcept>

namespace tolvek::app {

void registerTrayService(Application& app) {
    // The application takes ownership and hands back a reference, which the handlers below keep;
    // they rely on the icons living as long as they do.
    auto& icons =
        app.keep(std::make_unique<TrayIcons>([&app](const std::string& window, const std::string& event,
                                                    const nlohmann::json& payload) { app.events().emitTo(window, event, payload); },
                                             [&app](bool embedded) { app.setTrayEmbedded(embedded); }));
    // Shared ownership, because several stored handlers use the map after this function has
    // returned.
    auto owners = std::make_shared<std::map<std::string, std::string>>();
    CommandRegistry& commands = app.commands();
    commands.add("tray.new", [&icons, owners](const Call& call, const CallReply& reply) {
        std::string id = Arguments::string(call, "id");
        std::string event = Arguments::string(call, "event");
        if (std::optional<std::string> refusal = EventBus::checkName(event)) throw std::invalid_argument(*refusal);
        // Creation comes before the owner is recorded, so if it throws, no entry is left for an
        // icon that does not exist.
        icons.create(call.window, id, Arguments::bytes(call, "icon"), Arguments::optionalString(call, "tooltip").value_or(""), event);
        (*owners)[id] = call.window;
        reply.resolve(id);
    });
    commands.add("tray.getById", [&icons](const Call& call, const CallReply& reply) {
        std::string id = Arguments::string(call, "id");
        // An unknown id is not an error here: the page gets null.
        reply.resolve(icons.exists(id) ? nlohmann::json(id) : nlohmann::json());
    });
    commands.add("tray.remove", [&icons, owners](const Call& call, const CallReply& reply) {
        std::string id = Arguments::string(call, "id");
        icons.remove(id);
        owners->erase(id);
        reply.resolve(nullptr);
    });
    commands.add("tray.setIcon", [&icons](const Call& call, const CallReply& reply) {
        icons.setIcon(Arguments::string(call, "id"), Arguments::bytes(call, "icon"));
        reply.resolve(nullptr);
    });
    // A template image is drawn in the panel's own colour on macOS; tray hosts here show
    // icons as they are, so the flag is accepted and has no effect.
    commands.add("tray.setIconAsTemplate", [&icons](const Call& call, const CallReply& reply) {
        std::string id = Arguments::string(call, "id");
        // Although the flag changes nothing, an unknown id is still reported as an error.
        if (!icons.exists(id)) throw std::runtime_error("no tray icon " + id);
        reply.resolve(nullptr);
    });
    commands.add("tray.setTooltip", [&icons](const Call& call, const CallReply& reply) {
        // A call without a tooltip sets an empty one, which is how a page clears it.
        icons.setTooltip(Arguments::string(call, "id"), Arguments::optionalString(call, "tooltip").value_or(""));
        reply.resolve(nullptr);
    });
    commands.add("tray.setVisible", [&icons](const Call& call, const CallReply& reply) {
        icons.setVisible(Arguments::string(call, "id"), Arguments::flag(call, "visible", true));
        reply.resolve(nullptr);
    });
    app.onPageGone([&icons, owners](const std::string& window) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
        // advances by itself only when an entry stays. With a and c owned by "main" and b by
        // "other", the end of "main" leaves just b.
        for (auto it = owners->begin(); it != owners->end();) {
            if (it->second == window) {
                // The icon goes first, because the id is read from the entry that the next line
                // erases.
                icons.remove(it->first);
                it = owners->erase(it);
            } else {
                ++it;
            }
        }
    });
}

} // namespace tolvek::app
