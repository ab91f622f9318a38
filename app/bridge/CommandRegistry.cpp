/*
 * Keeps the handlers by command name; registering a name twice throws and leaves the first handler
 * in place.
 */
#include "app/bridge/CommandRegistry.h"

#include <stdexcept>

namespace tolvek::app {

void CommandRegistry::add(const std::string& command, CommandHandler handler) {
    if (!handlers_.emplace(command, std::move(handler)).second) throw std::logic_error("command registered twice: " + command);
}

const CommandHandler* CommandRegistry::find(const std::string& command) const {
    auto it = handlers_.find(command);
    // Later additions leave this pointer valid, as std::map does not move its elements.
    return it == handlers_.end() ? nullptr : &it->second;
}

} // namespace tolvek::app
