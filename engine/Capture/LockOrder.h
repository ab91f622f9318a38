#pragma once

#include <mutex>

namespace tolvek::engine {

// The locks of the recording path nest in one order only: the microphone input's lock or
// the recorder's output-route lock, then the recorder's writer lock, then a track
// writer's lock (the start gate's and the meters' locks are leaves). An `OrderedMutex`
// carries its place in that order; in debug builds taking it while holding one of the
// same or a later place is a programming error and asserts. Release builds pay nothing.
enum class LockRank { micInput = 1, outputRoute = 1, writers = 2, trackWriter = 3 };

class OrderedMutex {
public:
    explicit OrderedMutex(LockRank rank) : rank_(rank) {}
    OrderedMutex(const OrderedMutex&) = delete;
    OrderedMutex& operator=(const OrderedMutex&) = delete;

    void lock() {
        enter();
        mutex_.lock();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        enter();
        return true;
    }
    void unlock() {
        leave();
        mutex_.unlock();
    }

private:
#ifndef NDEBUG
    void enter();
    void leave();
#else
    void enter() {}
    void leave() {}
#endif
    std::mutex mutex_;
    [[maybe_unused]] LockRank rank_;
};

} // namespace tolvek::engine
