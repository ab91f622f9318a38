/*
 * Runs a handler on an executor, once or repeatedly, through delayed tasks that share a state
 * block. Scheduling stores the handler under the lock, raises the generation and queues a firing
 * carrying that number. A firing acts only if its number still matches, so tasks of a cancelled
 * schedule stay queued but do nothing.
 */
#include "platform/dispatch/Timer.h"

namespace tolvek::dispatch {

struct Timer::State {
    std::mutex mutex;
    std::shared_ptr<Task> handler; // the armed handler; null when cancelled
    unsigned long generation = 0;  // a firing of an older schedule does nothing
    double interval = 0;           // 0: one-shot
};

Timer::Timer(Executor& executor) : executor_(executor), state_(std::make_shared<State>()) {}

Timer::~Timer() { cancel(); }

void Timer::scheduleOnce(double delay, Task handler) {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
        state_->handler = std::make_shared<Task>(std::move(handler));
        state_->interval = 0;
    }
    arm(executor_.now() + delay);
}

void Timer::scheduleRepeating(double delay, double interval, Task handler) {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
        state_->handler = std::make_shared<Task>(std::move(handler));
        // Zero marks a one-shot, so an interval of zero or less becomes a millisecond instead.
        state_->interval = interval > 0 ? interval : 0.001;
    }
    arm(executor_.now() + delay);
}

void Timer::cancel() {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->handler.reset();
}

bool Timer::isArmed() const {
    std::lock_guard lock(state_->mutex);
    return state_->handler != nullptr;
}

void Timer::arm(double dueAt) {
    unsigned long generation;
    {
        std::lock_guard lock(state_->mutex);
        generation = state_->generation;
    }
    std::weak_ptr<State> weak = state_;
    Executor* executor = &executor_;
    // Each firing re-arms itself from inside the executor, keeping only a weak hold on the
    // timer's state so a destroyed timer never fires.
    struct Firing {
        static void plan(Executor* executor, std::weak_ptr<State> weak, unsigned long generation, double dueAt) {
            double delay = dueAt - executor->now();
            executor->asyncAfter(delay, [executor, weak, generation, dueAt] {
                auto state = weak.lock();
                if (!state) return;
                std::shared_ptr<Task> handler;
                double interval;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->generation != generation || !state->handler) return;
                    // This copy keeps the task alive if the handler cancels, re-arms or destroys
                    // its timer while running.
                    handler = state->handler;
                    interval = state->interval;
                    // Dropped before the call, so isArmed() is already false inside a one-shot
                    // handler and a schedule made there survives.
                    if (interval <= 0) state->handler.reset();
                }
                if (interval > 0) {
                    // With interval 1, a firing due at 10 but run at 13.5 gives 11, which is past,
                    // so the next is due at 13.5 and the one after at 14.5.
                    double next = dueAt + interval;
                    double now = executor->now();
                    if (next < now) next = now; // fell behind: fire once, then keep the rate
                    // Planned before the handler runs, so a cancel() made in the handler also
                    // stops this firing.
                    plan(executor, weak, generation, next);
                }
                (*handler)();
            });
        }
    };
    Firing::plan(executor, std::move(weak), generation, dueAt);
}

} // namespace tolvek::dispatch
