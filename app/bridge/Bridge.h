#pragma once

#include "app/bridge/CallReply.h"
#include "app/bridge/CommandRegistry.h"
#include "app/capabilities/CapabilityChecker.h"

#include <string>

namespace tolvek::app {

// Turns a page's message into a checked call. A message is the JSON text
// {"key": <per-launch key>, "cmd": <command>, "args": {...}}; it is taken only from a page
// of our own origin and with this launch's key, then checked against the window's
// capabilities, and only then handed to the command's service.
class Bridge {
public:
    static constexpr const char* origin = "tolvek://localhost";

    Bridge(std::string key, const CapabilityChecker& checker, const CommandRegistry& commands);

    // `pageUri` is the URI of the page the message came from.
    void handle(const std::string& window, const std::string& pageUri, const std::string& message, const CallReply& reply) const;

    static bool isOwnUri(const std::string& uri);

private:
    std::string key_;
    const CapabilityChecker& checker_;
    const CommandRegistry& commands_;
};

} // namespace tolvek::app
