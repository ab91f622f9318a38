/*
 * Runs the progress stream of one session at a time: ensureSession opens it or hands back the open
 * one, report feeds it, and finishSession or failSession ends and releases it, so the next
 * ensureSession starts afresh.
 */
#include "speech/Shared/ProgressEmitter.h"

#include <algorithm>

namespace kelvane {

std::shared_ptr<ProgressStream> ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    return continuation_ ? continuation_ : startSession();
}

// Must be called with mutex_ held, as ensureSession does; locking it again here would deadlock.
std::shared_ptr<ProgressStream> ProgressEmitter::startSession() {
    if (continuation_) return continuation_;
    continuation_ = std::make_shared<ProgressStream>();
    isActive_ = true;
    continuation_->yield(0.0);
    return continuation_;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !continuation_) return;
    // NaN fails the comparison and is sent as 0.0, like negative values; 1.7 becomes 1.0.
    continuation_->yield(progress > 0 ? std::min(progress, 1.0) : 0.0);
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (continuation_) {
        continuation_->yield(1.0);
        continuation_->finish();
    }
    continuation_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (continuation_) continuation_->finish(std::move(error));
    continuation_.reset();
    isActive_ = false;
}

} // namespace kelvane
