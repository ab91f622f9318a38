#pragma once

#include <functional>

namespace tolvek::dispatch {

using Task = std::function<void()>;

// Monotonic seconds, as seen by whoever runs the work. Real queues read CLOCK_MONOTONIC;
// a ManualQueue reports its virtual time, so timing logic can be tested without sleeping.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void async(Task task) = 0;
    virtual void asyncAfter(double seconds, Task task) = 0;
    virtual double now() const = 0;
};

// CLOCK_MONOTONIC in seconds.
double monotonicSeconds();

} // namespace tolvek::dispatch
