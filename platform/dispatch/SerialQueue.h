#pragma once

#include "platform/dispatch/Executor.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <deque>

namespace tolvek::dispatch {

[[noreturn]] void dispatchMain();
std::size_t drainMainQueue(double seconds);

// A labelled serial queue: work runs one item at a time, in submission order, on the
// queue's own thread. Delayed work runs in order of its due time.
//
// Destruction finishes the work already due, drops delayed work that is not due yet, and
// joins the thread. Destroying a queue from its own thread is a programming mistake.
class SerialQueue final : public Executor {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(Task task) override;
    void asyncAfter(double seconds, Task task) override;
    double now() const override;

    // Runs the task on the queue and waits for it. Called on the queue itself it runs the
    // task at once (Dispatch would deadlock; we prefer the obvious meaning).
    void sync(const Task& task);

    // True when called from a task of this queue.
    bool isCurrent() const;

    // The main queue: its work runs only on the thread that called dispatchMain() (or
    // drainMainQueue() in tests).
    static SerialQueue& main();

private:
    struct MainTag {};
    SerialQueue(std::string label, MainTag);
    void run();
    bool runOne(std::unique_lock<std::mutex>& lock, bool block);
    friend void dispatchMain();
    friend std::size_t drainMainQueue(double);

    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> ready_;
    std::multimap<double, Task> delayed_;
    bool stopping_ = false;
    bool isMain_ = false;
    std::thread thread_;
    std::thread::id runner_;
};

// Parks the calling thread serving the main queue, for ever.
[[noreturn]] void dispatchMain();

// Runs main-queue work that is due, waiting at most `seconds` for the first item.
// Returns the number of items run. For tests and for commands that pump the main queue.
std::size_t drainMainQueue(double seconds = 0.0);

// Sets the name the operating system shows for the current thread. Linux caps thread
// names at 15 bytes; the label is cut there.
void setCurrentThreadName(const std::string& label);

} // namespace tolvek::dispatch
