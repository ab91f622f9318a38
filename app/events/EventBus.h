#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::app {

// Named events with JSON payloads between the windows' pages. A page listens by name;
// an event goes to every window that listens for it (hidden ones too) or, with emitTo, to
// one window. Each window receives one delivery per event, carrying the ids of its
// listeners, and deliveries reach a window in the order the events were emitted.
class EventBus {
public:
    // Delivers {"event", "ids", "payload"} to one window's page.
    using Deliver = std::function<void(const std::string& window, const nlohmann::json& delivery)>;

    explicit EventBus(Deliver deliver);

    // Returns the refusal text for a name the bus does not carry, else nothing.
    static std::optional<std::string> checkName(const std::string& event);

    uint64_t listen(const std::string& window, const std::string& event);
    void unlisten(const std::string& window, uint64_t id);
    // A page that reloads or closes loses its listeners.
    void forgetWindow(const std::string& window);

    // Whether any window listens for the event.
    bool hasListener(const std::string& event);

    void emit(const std::string& event, const nlohmann::json& payload);
    void emitTo(const std::string& window, const std::string& event, const nlohmann::json& payload);

private:
    void send(const std::optional<std::string>& only, const std::string& event, const nlohmann::json& payload);

    Deliver deliver_;
    std::mutex mutex_;
    uint64_t nextId_ = 1;
    // window -> (listener id -> event name); ordered so delivery order is fixed
    std::map<std::string, std::map<uint64_t, std::string>> listeners_;
};

} // namespace tolvek::app
