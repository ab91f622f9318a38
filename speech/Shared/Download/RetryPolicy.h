#pragma once

#include "speech/Shared/AppLogger.h"

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace kelvane {

// Bounded attempts with exponential back-off that honours a server's Retry-After.
namespace RetryPolicy {

// Carries a server's wait time from an operation to withRetry, which unwraps it; it
// never reaches withRetry's caller.
class RetryAfterHint : public std::exception {
public:
    RetryAfterHint(std::exception_ptr underlying, double retryAfter);
    const std::exception_ptr& underlying() const { return underlying_; }
    double retryAfter() const { return retryAfter_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::exception_ptr underlying_;
    double retryAfter_;
    std::string description_;
};

// Errors worth another attempt: transient network failures, rate limits, stalls, invalid
// artifacts and HTTP 5xx.
bool isRetryable(const std::exception_ptr& error);
// Task cancellation, or a cancelled request somewhere in the error's chain of causes.
bool isCancellation(const std::exception_ptr& error);

// How withRetry waits. The default sleeps on the calling thread and ends early with
// CancellationError when the task is cancelled. Tests install their own; an empty
// function restores the default.
using Sleeper = std::function<void(double seconds)>;
void setSleeper(Sleeper sleeper);
void sleep(double seconds);

// After a failed attempt: the delay before the next one, or the (unwrapped) error
// rethrown when there is none. Logs the retry line.
double delayBeforeRetry(const std::exception_ptr& failure, int attempt, int maxAttempts, double minBackoff, std::string_view label,
                        const AppLogger& logger);

// Runs operation(attempt) (attempt counting from 1) until it returns or fails for good.
// Waits minBackoff x 2^(attempt-1) seconds between attempts, longer when the server asked
// for it (up to 30 s). maxAttempts must be at least 1.
template <class Operation>
auto withRetry(std::string_view label, int maxAttempts, double minBackoff, const AppLogger& logger, Operation&& operation)
    -> decltype(operation(1)) {
    for (int attempt = 1;; ++attempt) {
        try {
            return operation(attempt);
        } catch (...) {
            sleep(delayBeforeRetry(std::current_exception(), attempt, maxAttempts, minBackoff, label, logger));
        }
    }
}

} // namespace RetryPolicy

} // namespace kelvane
