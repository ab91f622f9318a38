/*
 * Keeps the listeners of each window in a table guarded by mutex_ and turns an emitted event into
 * deliveries. emit and emitTo both go through send, which first collects the matching ids under
 * the lock and then calls deliver_ for each window with a match. A window with no listener for the
 * event gets nothing, also when emitTo names it.
 */
#include "app/events/EventBus.h"

namespace tolvek::app {

EventBus::EventBus(Deliver deliver) : deliver_(std::move(deliver)) {}

// Neither listen nor send calls this, so a caller has to check names itself. The empty name is
// refused too.
std::optional<std::string> EventBus::checkName(const std::string& event) {
    bool valid = !event.empty();
    for (char c : event) {
        bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '/';
        valid = valid && allowed;
    }
    if (valid) return std::nullopt;
    return "invalid event name: " + event;
}

uint64_t EventBus::listen(const std::string& window, const std::string& event) {
    std::lock_guard lock(mutex_);
    // One counter serves all windows, so two windows do not share an id.
    uint64_t id = nextId_++;
    listeners_[window][id] = event;
    return id;
}

void EventBus::unlisten(const std::string& window, uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(window);
    if (it != listeners_.end()) it->second.erase(id);
}

void EventBus::forgetWindow(const std::string& window) {
    std::lock_guard lock(mutex_);
    listeners_.erase(window);
}

bool EventBus::hasListener(const std::string& event) {
    std::lock_guard lock(mutex_);
    for (const auto& [window, listeners] : listeners_) {
        for (const auto& [id, name] : listeners) {
            if (name == event) return true;
        }
    }
    return false;
}

void EventBus::emit(const std::string& event, const nlohmann::json& payload) { send(std::nullopt, event, payload); }

void EventBus::emitTo(const std::string& window, const std::string& event, const nlohmann::json& payload) {
    send(window, event, payload);
}

void EventBus::send(const std::optional<std::string>& only, const std::string& event, const nlohmann::json& payload) {
    std::vector<std::pair<std::string, std::vector<uint64_t>>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [window, listeners] : listeners_) {
            if (only && window != *only) continue;
            std::vector<uint64_t> ids;
            for (const auto& [id, name] : listeners) {
                if (name == event) ids.push_back(id);
            }
            if (!ids.empty()) targets.emplace_back(window, std::move(ids));
        }
    }
    // The lock is released by now, so deliver_ may call back into the bus without a deadlock; a
    // listener removed in the meantime can still be named in ids.
    for (auto& [window, ids] : targets) deliver_(window, {{"event", event}, {"ids", ids}, {"payload", payload}});
}

} // namespace tolvek::app
