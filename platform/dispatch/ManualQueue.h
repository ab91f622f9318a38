#pragma once

#include "platform/dispatch/Executor.h"

#include <deque>
#include <map>
#include <mutex>

namespace tolvek::dispatch {

// A serial executor on virtual time for tests: nothing runs until the test calls
// runUntilIdle() or advance(). Work submitted from any thread is accepted.
class ManualQueue final : public Executor {
public:
    explicit ManualQueue(double startSeconds = 1000.0) : now_(startSeconds) {}

    void async(Task task) override;
    void asyncAfter(double seconds, Task task) override;
    double now() const override;

    // Runs every item that is due now, including items they submit. Returns the count.
    std::size_t runUntilIdle();
    // Moves virtual time forward by `seconds`, running delayed items in due order at their
    // own due time. Returns the count run.
    std::size_t advance(double seconds);
    std::size_t pending() const;

private:
    bool popDue(Task& out, double limit);

    mutable std::mutex mutex_;
    double now_;
    std::deque<Task> ready_;
    std::multimap<double, Task> delayed_;
};

} // namespace tolvek::dispatch
