#include "platform/dispatch/WorkerPool.h"

#include "platform/dispatch/SerialQueue.h"

#include <algorithm>

namespace tolvek::dispatch {

WorkerPool::WorkerPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

WorkerPool& WorkerPool::shared() {
    // Never destroyed: a one-shot command ends the process from inside the pool.
    static WorkerPool* pool = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
}

void WorkerPool::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerPool::run() {
    setCurrentThreadName("dev.tolvek.pool");
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void WorkerPool::parallelFor(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    width = std::clamp<std::size_t>(width, 1, count);
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex mutex;
        std::condition_variable done;
        std::size_t running = 0;
        bool closed = false;
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    const std::function<void(std::size_t)>* bodyPtr = &body;
    auto drain = [shared, count, bodyPtr] {
        for (;;) {
            if (shared->failed.load()) return;
            std::size_t i = shared->next.fetch_add(1);
            if (i >= count) return;
            try {
                (*bodyPtr)(i);
            } catch (...) {
                std::lock_guard lock(shared->mutex);
                if (!shared->error) shared->error = std::current_exception();
                shared->failed.store(true);
            }
        }
    };
    for (std::size_t h = 1; h < width; ++h) {
        async([shared, drain] {
            {
                // A helper that starts after the caller finished has nothing to do and
                // must not touch `body`, which may be gone.
                std::lock_guard lock(shared->mutex);
                if (shared->closed) return;
                ++shared->running;
            }
            drain();
            std::lock_guard lock(shared->mutex);
            if (--shared->running == 0) shared->done.notify_all();
        });
    }
    // The caller works too, so a busy pool (or a call from inside the pool) never waits
    // for helpers that cannot start.
    drain();
    std::unique_lock lock(shared->mutex);
    shared->closed = true;
    shared->done.wait(lock, [&] { return shared->running == 0; });
    if (shared->error) std::rethrow_exception(shared->error);
}

} // namespace tolvek::dispatch
