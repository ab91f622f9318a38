#pragma once

#include "platform/dispatch/Executor.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvek::dispatch {

// The shared pool that runs asynchronous work (the speech package's tasks and task
// groups, the engine's one-shot commands). Work items run concurrently, in no fixed order.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    static WorkerPool& shared();

    std::size_t threadCount() const { return workers_.size(); }
    void async(Task task);

    // Runs fn and hands back its result (or exception) through a future.
    template <class F>
    auto submit(F fn) -> std::future<decltype(fn())> {
        using R = decltype(fn());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        async([promise, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    promise->set_value();
                } else {
                    promise->set_value(fn());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return future;
    }

    // Calls body(i) for i in [0, count) with at most `width` items at once; the calling
    // thread takes part, so it is safe to call from inside pool work. The first exception
    // is rethrown after every started item has finished; items not started are skipped.
    void parallelFor(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& body);

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Co-operative cancellation: work checks isCancelled() between steps.
class CancellationToken {
public:
    void cancel() { cancelled_->store(true); }
    bool isCancelled() const { return cancelled_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace tolvek::dispatch
