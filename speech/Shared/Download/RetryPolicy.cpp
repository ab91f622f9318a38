/*
 * Decides whether a failed attempt is repeated, how long to wait first, and how that wait is
 * carried out. Failures arrive as exception_ptr and are rethrown locally so that catch clauses can
 * sort them by type. In the retry loop, delayBeforeRetry either throws the final error, which ends
 * the loop, or returns a delay that goes to sleep. The one piece of shared state is the
 * replaceable sleeper, guarded by a mutex.
 */
#include "speech/Shared/Download/RetryPolicy.h"

#include "platform/http/TransportError.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/TaskCancellation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane::RetryPolicy {

namespace {

using tolvek::http::TransportError;

// One list serves both TransportError and DomainError codes, so the two are judged alike. The -999
// that isCancellation looks for is absent, so such an error is not retried.
bool isRetryableUrlCode(int code) {
    switch (code) {
    case -1001:
    case -1003:
    case -1004:
    case -1005:
    case -1006:
    case -1008:
    case -1009:
    case -1200: return true;
    default: return false;
    }
}

std::mutex& sleeperMutex() {
    static std::mutex mutex;
    return mutex;
}

Sleeper& sleeperStorage() {
    static Sleeper sleeper;
    return sleeper;
}

void defaultSleep(double seconds) {
    // A negative delay becomes zero, and the steady clock keeps the deadline unaffected by changes
    // to the system time.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(static_cast<long long>(std::max(seconds, 0.0) * 1e9));
    while (true) {
        // Checked before the deadline, so even a zero delay notices a cancelled task.
        TaskCancellation::check();
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        // Short slices bound how long a cancellation goes unnoticed: a 120 ms wait sleeps about
        // 50, 50 and 20 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
}

std::string formatSeconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

} // namespace

// Members are initialised in declaration order, so the description is built from underlying_ after
// the move, not from the emptied parameter.
RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : underlying_(std::move(underlying)), retryAfter_(retryAfter), description_(localizedDescription(underlying_)) {}

bool isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const TransportError& e) {
        return isRetryableUrlCode(e.code());
    } catch (const DomainError& e) {
        return e.domain() == DomainError::urlDomain && isRetryableUrlCode(e.code());
    } catch (const DownloadError& e) {
        switch (e.kind()) {
        case DownloadError::Kind::rateLimited:
        case DownloadError::Kind::stalled:
        case DownloadError::Kind::invalidArtifact: return true;
        case DownloadError::Kind::downloadFailed:
            try {
                // A failed download is judged by its cause: an HTTP 503 is retried, a 404 is not.
                // A missing cause or one of another type falls through to false.
                if (e.underlying()) std::rethrow_exception(e.underlying());
            } catch (const DomainError& underlying) {
                return underlying.domain() == DomainError::httpDomain && underlying.code() >= 500 && underlying.code() <= 599;
            } catch (...) {
            }
            return false;
        default: return false;
        }
    } catch (...) {
        return false;
    }
}

bool isCancellation(const std::exception_ptr& error) {
    // Remembers the errors already seen, so a chain of causes that loops back on itself ends with
    // false instead of running forever.
    std::vector<std::exception_ptr> visited;
    std::exception_ptr current = error;
    while (current) {
        if (std::find(visited.begin(), visited.end(), current) != visited.end()) return false;
        visited.push_back(current);
        try {
            std::rethrow_exception(current);
        } catch (const CancellationError&) {
            return true;
        } catch (const TransportError& e) {
            return e.kind() == TransportError::Kind::cancelled;
        } catch (const DomainError& e) {
            if ((e.domain() == DomainError::urlDomain && e.code() == -999) ||
                (e.domain() == DomainError::cocoaDomain && e.code() == DomainError::userCancelled)) {
                return true;
            }
            // Only a DomainError leads on to its cause; the other branches settle the answer at
            // once.
            current = e.underlying();
        } catch (...) {
            return false;
        }
    }
    return false;
}

void setSleeper(Sleeper sleeper) {
    std::lock_guard lock(sleeperMutex());
    sleeperStorage() = std::move(sleeper);
}

void sleep(double seconds) {
    Sleeper sleeper;
    {
        // The sleeper is copied under the lock and called outside it, so a long wait doesn't block
        // setSleeper and a sleeper may itself call setSleeper.
        std::lock_guard lock(sleeperMutex());
        sleeper = sleeperStorage();
    }
    if (sleeper) {
        sleeper(seconds);
        // An installed sleeper may ignore cancellation, so it is checked afterwards to match the
        // default.
        TaskCancellation::check();
    } else {
        defaultSleep(seconds);
    }
}

double delayBeforeRetry(const std::exception_ptr& failure, int attempt, int maxAttempts, double minBackoff, std::string_view label,
                        const AppLogger& logger) {
    std::exception_ptr error = failure;
    std::optional<double> hint;
    try {
        // Needs a non-null failure. The hint is unwrapped before the retry test, because
        // isRetryable doesn't know the wrapper and would answer false.
        std::rethrow_exception(failure);
    } catch (const RetryAfterHint& wrapped) {
        error = wrapped.underlying();
        hint = wrapped.retryAfter();
    } catch (...) {
    }
    if (attempt == maxAttempts || !isRetryable(error)) std::rethrow_exception(error);

    const double backoff = minBackoff * std::pow(2.0, attempt - 1);
    // Only the server's wait is capped, not the back-off. With minBackoff 1, attempt 3 backs off 4
    // s; a hint of 10 raises that to 10 s, and a hint of 60 to 30 s.
    const double hinted = hint ? std::min(*hint, 30.0) : 0.0;
    const double delay = std::max(backoff, hinted);
    logger.warning("Download attempt " + std::to_string(attempt) + " for " + std::string(label) +
                   " failed: " + localizedDescription(error) + ". Retrying in " + formatSeconds(delay) + "s" +
                   (backoff < hinted ? " (server Retry-After)" : "") + ".");
    return delay;
}

} // namespace kelvane::RetryPolicy
