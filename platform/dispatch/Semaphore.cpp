/*
 * Implements a counting semaphore with a mutex, a condition variable and a count.
 */
#include "platform/dispatch/Semaphore.h"

#include <chrono>

namespace tolvek::dispatch {

void Semaphore::signal() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    wake_.notify_one();
}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return count_ > 0; });
    --count_;
}

bool Semaphore::wait(double seconds) {
    std::unique_lock lock(mutex_);
    // The result is that of the count check, so zero seconds makes this a plain try.
    if (!wake_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ > 0; })) return false;
    --count_;
    return true;
}

} // namespace tolvek::dispatch
