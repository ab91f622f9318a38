#pragma once

#include "engine/Protocol/EventCoding.h"

#include <functional>
#include <mutex>
#include <string>

namespace tolvek::protocol {

// Writes events as JSON lines to one file descriptor, whole lines only, from any thread.
// An event that cannot be encoded (a number in it that is not finite) is never dropped
// without a word: a non-fatal `error` event naming it and the cause takes its place.
// After the first failed write the emitter is broken for good: later events are dropped
// and the broken-pipe callback has run once.
class EventEmitter {
public:
    explicit EventEmitter(int fd) : fd_(fd) {}
    EventEmitter(const EventEmitter&) = delete;
    EventEmitter& operator=(const EventEmitter&) = delete;

    // Bound to standard output.
    static EventEmitter& shared();

    template <class T>
    void emit(const T& event) {
        std::string text;
        try {
            text = EventCoding::line(event);
        } catch (const std::exception& error) {
            std::string name;
            if constexpr (requires { std::string(event.event); }) name = event.event;
            text = unencodableEventLine(name, error.what());
        }
        emitLine(std::move(text));
    }

    // Writes one encoded line (without its line end).
    void emitLine(std::string line);

    void setBrokenPipeCallback(std::function<void()> callback);
    bool isBroken() const;

private:
    // The line of the error event standing for an event (named `name`, when it has a name)
    // that could not be encoded.
    static std::string unencodableEventLine(const std::string& name, const std::string& cause);

    int fd_;
    mutable std::mutex lock_;
    bool broken_ = false;
    std::function<void()> brokenPipeCallback_;
};

} // namespace tolvek::protocol
