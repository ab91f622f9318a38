/*
 * Passes values from a producer to a blocking consumer through a queue guarded by a mutex, with a
 * condition variable to wake the consumer.
 */
#include "speech/Shared/ProgressStream.h"

namespace kelvane {

std::optional<double> ProgressStream::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !values_.empty() || finished_; });
    // Queued values go out before the end is reported, so a value yielded just before finish still
    // arrives.
    if (!values_.empty()) {
        const double value = values_.front();
        values_.pop_front();
        return value;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
}

void ProgressStream::yield(double value) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        values_.push_back(value);
    }
    changed_.notify_all();
}

void ProgressStream::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

} // namespace kelvane
