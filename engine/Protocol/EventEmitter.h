#pragma once

#include "engine/Protocol/EventCoding.h"

#include <functional>
#include <mutex>
#include <string>

namespace tolvek::protocol {

// Writes events as JSON lines to one file descriptor, whole lines only, from any thread.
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
        } catch (...) {
            // A non-finite number (or any other encoding failure) drops this one event;
            // nothing is reported and later events are written normally.
            return;
        }
        emitLine(std::move(text));
    }

    // Writes one encoded line (without its line end).
    void emitLine(std::string line);

    void setBrokenPipeCallback(std::function<void()> callback);
    bool isBroken() const;

private:
    int fd_;
    mutable std::mutex lock_;
    bool broken_ = false;
    std::function<void()> brokenPipeCallback_;
};

} // namespace tolvek::protocol
