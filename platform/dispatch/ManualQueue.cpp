/*
 * Keeps submitted tasks in a ready list and a map ordered by due time, and runs them on the thread
 * that calls runUntilIdle() or advance().
 */
#include "platform/dispatch/ManualQueue.h"

namespace tolvek::dispatch {

void ManualQueue::async(Task task) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
}

void ManualQueue::asyncAfter(double seconds, Task task) {
    std::lock_guard lock(mutex_);
    if (seconds <= 0) {
        ready_.push_back(std::move(task));
    } else {
        delayed_.emplace(now_ + seconds, std::move(task));
    }
}

double ManualQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualQueue::pending() const {
    std::lock_guard lock(mutex_);
    return ready_.size() + delayed_.size();
}

// Takes ready work first, then the earliest delayed item due by limit, moving now_ up to its due
// time. The lock ends here, so the running task can submit more.
bool ManualQueue::popDue(Task& out, double limit) {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) {
        out = std::move(ready_.front());
        ready_.pop_front();
        return true;
    }
    if (!delayed_.empty() && delayed_.begin()->first <= limit) {
        if (delayed_.begin()->first > now_) now_ = delayed_.begin()->first;
        out = std::move(delayed_.begin()->second);
        delayed_.erase(delayed_.begin());
        return true;
    }
    return false;
}

std::size_t ManualQueue::runUntilIdle() {
    std::size_t count = 0;
    Task task;
    while (popDue(task, now())) {
        task();
        task = nullptr;
        ++count;
    }
    return count;
}

std::size_t ManualQueue::advance(double seconds) {
    // Fixed at the start: from 1000, advance(5) also runs a task that an item due at 1002 submits
    // with a delay of 2, but not one with a delay of 4.
    double target = now() + seconds;
    std::size_t count = 0;
    Task task;
    while (popDue(task, target)) {
        task();
        task = nullptr;
        ++count;
    }
    std::lock_guard lock(mutex_);
    if (now_ < target) now_ = target;
    return count;
}

} // namespace tolvek::dispatch
