#pragma once

#include <condition_variable>
#include <mutex>

namespace tolvek::dispatch {

// A counting semaphore with a timed wait.
class Semaphore {
public:
    explicit Semaphore(long initial = 0) : count_(initial) {}

    void signal();
    void wait();
    // Waits at most `seconds`; true when the semaphore was taken.
    bool wait(double seconds);

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    long count_;
};

} // namespace tolvek::dispatch
