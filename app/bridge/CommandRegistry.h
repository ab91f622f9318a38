#pragma once

#include "app/bridge/CallReply.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>

namespace tolvek::app {

// One checked call on its way to a service.
struct Call {
    std::string window; // the calling window's label
    std::string command;
    nlohmann::json args;     // the page's named arguments (an object)
    nlohmann::json resolved; // what the capability check settled (canonical paths, argv...)
};

// A command's handler answers through the reply, at once or later from any thread. A
// handler that throws fails the call with the exception's text.
using CommandHandler = std::function<void(const Call&, const CallReply&)>;

// Command name -> handler. Each service adds its own commands at start-up.
class CommandRegistry {
public:
    // Throws std::logic_error when the name is taken.
    void add(const std::string& command, CommandHandler handler);
    const CommandHandler* find(const std::string& command) const;
    bool contains(const std::string& command) const { return find(command) != nullptr; }

private:
    std::map<std::string, CommandHandler> handlers_;
};

} // namespace tolvek::app
