#pragma once

#include "platform/dispatch/Executor.h"

#include <memory>
#include <mutex>

namespace tolvek::dispatch {

// A one-shot or repeating timer whose handler runs on an executor. cancel() takes the
// handler away, so a firing already queued when cancel() returns does nothing. Re-arming
// a timer cancels the earlier schedule. The timer may be destroyed from its own handler.
class Timer {
public:
    explicit Timer(Executor& executor);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Fires once after `delay` seconds.
    void scheduleOnce(double delay, Task handler);
    // Fires after `delay` seconds, then every `interval` seconds; the next firing is
    // planned from the due time of the last one, so the rate does not drift.
    void scheduleRepeating(double delay, double interval, Task handler);
    void cancel();
    bool isArmed() const;

private:
    struct State;
    void arm(double dueAt);
    Executor& executor_;
    std::shared_ptr<State> state_;
};

} // namespace tolvek::dispatch
