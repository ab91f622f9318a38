#pragma once

#include "platform/dispatch/Executor.h"

#include <memory>

namespace tolvek::dispatch {

// Blocks SIGINT and SIGTERM in the calling thread. Call it in main before any thread
// starts, so every later thread inherits the mask and the signals stay pending until a
// SignalSource reads them. (An ignored signal would never reach a reader on Linux.)
void blockTerminationSignals();

// Makes a write to a closed pipe fail with EPIPE instead of ending the process.
void ignoreBrokenPipe();

// Delivers a blocked signal to a handler on an executor. Several sources may watch the
// same signal; each gets every delivery. The signal must be blocked in every thread
// (blockTerminationSignals), otherwise its default action may win.
class SignalSource {
public:
    SignalSource(int signo, Executor& executor, Task handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    // No delivery starts after cancel() returns.
    void cancel();

    struct Registration;

private:
    std::shared_ptr<Registration> registration_;
};

} // namespace tolvek::dispatch
