/*
 * Runs tasks one at a time, either on a queue's own thread through run() or, for the main queue,
 * on the thread inside dispatchMain() or drainMainQueue(). All of these go through runOne(), which
 * moves due delayed items behind the ready ones and runs the front one. Submitting takes mutex_
 * and then wakes the waiting thread.
 */
#include "platform/dispatch/SerialQueue.h"

#include <pthread.h>
#include <time.h>

#include <cassert>
#include <chrono>

namespace tolvek::dispatch {

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void setCurrentThreadName(const std::string& label) {
    // Keeps the last 15 bytes, where labels differ most: "dev.tolvek.signals" becomes
    // ".tolvek.signals". A longer name would make pthread_setname_np fail and set nothing.
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
}

namespace {
thread_local const SerialQueue* currentQueue = nullptr;
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    // Started in the body rather than the initialiser list, because run() uses members declared
    // after thread_.
    thread_ = std::thread([this] { run(); });
}

SerialQueue::SerialQueue(std::string label, MainTag) : label_(std::move(label)), isMain_(true) {}

SerialQueue::~SerialQueue() {
    if (isMain_) return;
    assert(!isCurrent() && "a serial queue cannot destroy itself");
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

SerialQueue& SerialQueue::main() {
    // Never destroyed: work may still be queued while the process exits.
    static SerialQueue* queue = new SerialQueue("dev.tolvek.core.main", MainTag{});
    return *queue;
}

void SerialQueue::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(task));
    }
    wake_.notify_all();
}

void SerialQueue::asyncAfter(double seconds, Task task) {
    if (seconds <= 0) {
        async(std::move(task));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        delayed_.emplace(monotonicSeconds() + seconds, std::move(task));
    }
    // The waiting thread must work out its sleep again, since this item may be due before the one
    // it is waiting for.
    wake_.notify_all();
}

double SerialQueue::now() const { return monotonicSeconds(); }

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::sync(const Task& task) {
    // Waiting here would block the very thread that has to run the task.
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    async([&] {
        task();
        std::lock_guard lock(doneMutex);
        done = true;
        // Notified with doneMutex held, so the caller cannot return and destroy these locals while
        // they are still in use.
        doneWake.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
}

// Runs at most one item. With `block`, waits until an item is due or the queue stops.
// Returns false when nothing ran.
bool SerialQueue::runOne(std::unique_lock<std::mutex>& lock, bool block) {
    for (;;) {
        double now = monotonicSeconds();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            ready_.push_back(std::move(delayed_.begin()->second));
            delayed_.erase(delayed_.begin());
        }
        if (!ready_.empty()) {
            Task task = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            // Saved and restored because a task of one queue may itself drain the main queue, and
            // isCurrent() must be right again afterwards.
            const SerialQueue* previous = currentQueue;
            currentQueue = this;
            task();
            task = nullptr; // captured state is released on the queue's thread
            currentQueue = previous;
            lock.lock();
            return true;
        }
        if (!block || stopping_) return false;
        if (delayed_.empty()) {
            wake_.wait(lock);
        } else {
            auto wait = std::chrono::duration<double>(delayed_.begin()->first - now);
            // A wake-up proves nothing by itself; the loop reads the clock and both containers
            // again.
            wake_.wait_for(lock, wait);
        }
    }
}

void SerialQueue::run() {
    setCurrentThreadName(label_);
    runner_ = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    while (!stopping_ || !ready_.empty()) {
        if (!runOne(lock, true) && stopping_) {
            // Finish what is already due; delayed work is dropped.
            while (runOne(lock, false)) {
            }
            break;
        }
    }
}

void dispatchMain() {
    SerialQueue& main = SerialQueue::main();
    std::unique_lock lock(main.mutex_);
    // stopping_ is never set on the main queue, so runOne returns only after running an item.
    for (;;) main.runOne(lock, true);
}

std::size_t drainMainQueue(double seconds) {
    SerialQueue& main = SerialQueue::main();
    std::unique_lock lock(main.mutex_);
    std::size_t count = 0;
    double deadline = monotonicSeconds() + seconds;
    while (main.runOne(lock, false)) ++count;
    // Waits only while nothing has run; with zero seconds it runs what is due and returns.
    while (count == 0 && monotonicSeconds() < deadline) {
        auto wait = std::chrono::duration<double>(deadline - monotonicSeconds());
        main.wake_.wait_for(lock, wait);
        while (main.runOne(lock, false)) ++count;
    }
    return count;
}

} // namespace tolvek::dispatch
