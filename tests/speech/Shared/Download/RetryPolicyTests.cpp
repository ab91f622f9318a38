/*
 * Tests RetryPolicy without real waiting or network traffic. The fixture swaps the policy's
 * sleeper for one that records the requested delays, and captures the log, so a test can pass
 * withRetry() a failing callable and then check the attempts, delays, log lines and final error.
 * The sleeper is static state shared by the whole process, so each test must put it back. The last
 * two tests need no fixture: they ask isRetryable() and isCancellation() directly about single
 * errors.
 */
#include "HubTestSupport.h"

#include "platform/http/TransportError.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/RetryPolicy.h"
#include "speech/Shared/TaskCancellation.h"

#include <gtest/gtest.h>

using namespace kelvane;
using tolvek::http::TransportError;

namespace {

class RetryPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Returns at once, so the backoff costs no test time. The lambda holds this and must not
        // outlive the fixture.
        RetryPolicy::setSleeper([this](double seconds) { sleeps.push_back(seconds); });
    }
    // Removes the recorder before the fixture it points to is destroyed.
    void TearDown() override { RetryPolicy::setSleeper({}); }

    std::vector<double> sleeps;
    // This category is the prefix of the captured lines, as in "DownloadUtils: Download attempt
    // 1".
    AppLogger logger{"DownloadUtils"};
    hubtest::LogCapture log;
};

// Wraps an error without throwing it. make_exception_ptr stores it under its static type E, so the
// concrete type must be passed and not a base class.
template <class E>
std::exception_ptr ptr(E error) {
    return std::make_exception_ptr(std::move(error));
}

} // namespace

TEST_F(RetryPolicyTest, BacksOffExponentiallyAndThrowsTheLastError) {
    int calls = 0;
    try {
        RetryPolicy::withRetry("a.bin", 4, 1.0, logger, [&](int attempt) -> int {
            // Attempts are numbered from 1, and none may be skipped or repeated.
            EXPECT_EQ(attempt, ++calls);
            // The attempt number doubles as the stall window, so the error that is finally caught
            // tells which attempt threw it.
            throw DownloadError::stalled("a.bin", attempt);
        });
        FAIL() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.window(), 4); // the fourth attempt's error
    }
    EXPECT_EQ(calls, 4);
    // The base delay of 1.0 doubles after each failure. Four attempts have only three gaps:
    // nothing is slept or logged after the last one.
    EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 4}));
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0], "DownloadUtils: Download attempt 1 for a.bin failed: Download of a.bin stalled (no meaningful progress "
                              "for 1s); cancelled for retry.. Retrying in 1.0s.");
}

// The delay is the larger of the backoff and the server's hint, with the hint capped at 30
// seconds.
TEST_F(RetryPolicyTest, HonoursServerRetryAfterUpToThirtySeconds) {
    struct Case {
        double hint;
        double sleep;
        const char* ending;
    };
    // A hint of 90 is cut to 30. A hint of 0.5 is below the first backoff of 1, so 1 is slept and
    // the log does not mention the server.
    for (const Case c : {Case{90, 30, "Retrying in 30.0s (server Retry-After)."}, Case{0.5, 1, "Retrying in 1.0s."}}) {
        sleeps.clear();
        // A fresh capture for each case, so that the line count below covers one round only.
        hubtest::LogCapture capture;
        const int result = RetryPolicy::withRetry("f", 4, 1.0, logger, [&](int attempt) {
            if (attempt == 1) {
                throw RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "busy")), c.hint);
            }
            return 7;
        });
        EXPECT_EQ(result, 7);
        EXPECT_EQ(sleeps, std::vector<double>{c.sleep});
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_TRUE(capture.lines()[0].ends_with(c.ending)) << capture.lines()[0];
    }
}

// The hint around the error must not make it retryable. withRetry() judges the error inside, and
// the caller receives that DownloadError, not the wrapper.
TEST_F(RetryPolicyTest, NonRetryableErrorsEndAtOnceUnwrapped) {
    int calls = 0;
    EXPECT_THROW(RetryPolicy::withRetry("f", 4, 1.0, logger,
                                        [&](int) -> int {
                                            ++calls;
                                            throw RetryPolicy::RetryAfterHint(ptr(DownloadError::networkDisabled("x")), 5);
                                        }),
                 DownloadError);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RetryPolicyTest, CancellationDuringTheWaitEndsTheLoop) {
    tolvek::dispatch::CancellationToken token;
    // withRetry() is not handed the token, so it has to find it through this scope, which must
    // stay alive during the call.
    TaskCancellation::Scope scope(token);
    // Cancels in the middle of the first wait. A timeout would otherwise be retried, so the single
    // call and the CancellationError both come from the cancellation.
    RetryPolicy::setSleeper([&](double) { token.cancel(); });
    int calls = 0;
    EXPECT_THROW(RetryPolicy::withRetry("f", 4, 1.0, logger,
                                        [&](int) -> int {
                                            ++calls;
                                            throw TransportError(TransportError::Kind::timedOut);
                                        }),
                 CancellationError);
    EXPECT_EQ(calls, 1);
}

TEST(RetryPolicy, RetryableErrors) {
    using Kind = TransportError::Kind;
    // Puts the HTTP status one level down as the cause of a failed download. 503 and 404 then
    // differ only in that cause, so isRetryable() has to look inside.
    const auto http = [](int status) { return ptr(DownloadError::downloadFailed("p", ptr(DomainError::http(status)))); };
    struct Case {
        std::exception_ptr error;
        bool retryable;
    };
    // A RetryAfterHint is itself not retryable, even around a stall that is; withRetry() has to
    // unwrap it before asking.
    const Case cases[] = {
        {ptr(TransportError(Kind::timedOut)), true},
        {ptr(TransportError(Kind::cannotFindHost)), true},
        {ptr(TransportError(Kind::cannotConnectToHost)), true},
        {ptr(TransportError(Kind::networkConnectionLost)), true},
        {ptr(TransportError(Kind::secureConnectionFailed)), true},
        {ptr(TransportError(Kind::cancelled)), false},
        {ptr(TransportError(Kind::badURL)), false},
        {ptr(DownloadError::rateLimited(503, "m")), true},
        {ptr(DownloadError::stalled("p", 1)), true},
        {ptr(DownloadError::invalidArtifact("p", "r")), true},
        {http(503), true},
        {http(404), false},
        {ptr(DownloadError::downloadFailed("p", ptr(std::runtime_error("x")))), false},
        {ptr(DownloadError::htmlErrorResponse("p", "")), false},
        {ptr(DownloadError::networkDisabled("x")), false},
        {ptr(DownloadError::invalidResponse()), false},
        {ptr(RetryPolicy::RetryAfterHint(ptr(DownloadError::stalled("p", 1)), 1)), false},
        {ptr(std::runtime_error("other")), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // An exception_ptr prints nothing useful, so the message gives the row's index, counted
        // from 0.
        EXPECT_EQ(RetryPolicy::isRetryable(cases[i].error), cases[i].retryable) << "case " << i;
    }
}

TEST(RetryPolicy, CancellationIsFoundDownTheChainOfCauses) {
    const auto cancelledUrl = ptr(DomainError(DomainError::urlDomain, -999, "cancelled"));
    // Outer holds Middle, which holds the cancelled URL error, so the search has to follow two
    // causes.
    const auto twoDown = ptr(DomainError("Outer", 1, "outer", ptr(DomainError("Middle", 2, "middle", cancelledUrl))));
    EXPECT_TRUE(RetryPolicy::isCancellation(twoDown));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(CancellationError())));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(TransportError(TransportError::Kind::cancelled))));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(DomainError(DomainError::cocoaDomain, 3072, "user cancelled"))));
    // Same domain as cancelledUrl but another code: the domain alone does not make a cancellation.
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(DomainError(DomainError::urlDomain, -1001, "timed out"))));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(std::runtime_error("x"))));
}
