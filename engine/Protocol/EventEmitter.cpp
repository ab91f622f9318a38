/*
 * Sends event lines to a file descriptor under one mutex, which also guards the broken flag and
 * the callback. The lock is held across the whole write, so lines from different threads do not
 * mix. A callback set after the failure is not run.
 */
#include "engine/Protocol/EventEmitter.h"

#include "engine/Protocol/ErrorEvent.h"
#include "platform/io/FileOutput.h"

#include <unistd.h>

#include <cerrno>

namespace tolvek::protocol {

EventEmitter& EventEmitter::shared() {
    // Never destroyed: threads may still emit while the process exits.
    static EventEmitter* emitter = new EventEmitter(STDOUT_FILENO);
    return *emitter;
}

std::string EventEmitter::unencodableEventLine(const std::string& name, const std::string& cause) {
    const std::string what = name.empty() ? "an event" : "a \"" + name + "\" event";
    return EventCoding::line(ErrorEvent("could not write " + what + ": " + cause, false));
}

void EventEmitter::emitLine(std::string line) {
    line += '\n';
    std::function<void()> callback;
    {
        std::lock_guard guard(lock_);
        if (broken_) return;
        if (io::writeAll(fd_, line.data(), line.size())) return;
        broken_ = true;
        // Copied here and run after the lock is released, so the callback can call back into the
        // emitter without deadlocking.
        callback = brokenPipeCallback_;
    }
    if (callback) callback();
}

void EventEmitter::setBrokenPipeCallback(std::function<void()> callback) {
    // Declared before the guard, so the replaced callback is destroyed only after the mutex is
    // unlocked.
    std::function<void()> old;
    std::lock_guard guard(lock_);
    old = std::move(brokenPipeCallback_);
    brokenPipeCallback_ = std::move(callback);
}

bool EventEmitter::isBroken() const {
    std::lock_guard guard(lock_);
    return broken_;
}

} // namespace tolvek::protocol
