#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvane {

// A single-consumer stream of values with an unbounded buffer: nothing the producer yields
// is dropped and yielding never waits. Producer and consumer share one object (through a
// std::shared_ptr). It ends once: normally, with an error, or because its consumer stopped
// reading (cancel()); the termination handler then runs exactly once, on the thread that
// ended the stream and outside the stream's lock.
template <class T>
class AsyncStream {
public:
    // The next value, waiting for one; nothing once ended and drained. After an end with an
    // error, the buffered values come first, then the error is thrown. A cancelled stream
    // gives nothing more, buffered values included.
    std::optional<T> next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !values_.empty() || finished_; });
        if (!values_.empty() && !cancelled_) {
            T value = std::move(values_.front());
            values_.pop_front();
            return value;
        }
        if (error_) std::rethrow_exception(error_);
        return std::nullopt;
    }

    // False (and the value dropped) once the stream has ended.
    bool yield(T value) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            values_.push_back(std::move(value));
        }
        changed_.notify_all();
        return true;
    }

    // The producer's end: values already buffered are still read.
    void finish(std::exception_ptr error = nullptr) { end(std::move(error), false); }
    // The consumer's end: it reads nothing more.
    void cancel() { end(nullptr, true); }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Runs when the stream ends; at once when it already has.
    void setOnTermination(std::function<void()> handler) {
        {
            std::lock_guard lock(mutex_);
            if (!finished_) {
                onTermination_ = std::move(handler);
                return;
            }
        }
        if (handler) handler();
    }

private:
    void end(std::exception_ptr error, bool cancelled) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            cancelled_ = cancelled;
            error_ = std::move(error);
            handler = std::exchange(onTermination_, nullptr);
        }
        changed_.notify_all();
        if (handler) handler();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> values_;
    bool finished_ = false;
    bool cancelled_ = false;
    std::exception_ptr error_;
    std::function<void()> onTermination_;
};

} // namespace kelvane
