/*
 * Pins down how an exception from a model download is turned into the failure kind reported to the
 * client. Small helpers build exception pointers, bare or nested in wrapper errors, and one table
 * pairs each with its expected kind. An empty expectation means that the classifier assigns no
 * kind at all, which is a different result from Kind::other.
 */
#include "engine/Process/CacheError.h"
#include "engine/Process/ModelCommand.h"
#include "engine/Process/ModelStore.h"
#include "platform/http/TransportError.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/DownloadError.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tolvek::engine;
using kelvane::DomainError;
using kelvane::DownloadError;
using tolvek::http::TransportError;
using Kind = tolvek::protocol::ModelDownloadFailureKind;

namespace {

// Turns a concrete error into the exception_ptr the classifier takes, keeping its static type E so
// that it can be rethrown and caught as that type.
template <class E>
std::exception_ptr ptr(E error) {
    return std::make_exception_ptr(std::move(error));
}

std::exception_ptr transport(TransportError::Kind kind) { return ptr(TransportError(kind)); }

// An error of another domain wrapping `inner`, `levels` times.
std::exception_ptr wrapped(std::exception_ptr inner, int levels) {
    // Each pass makes the previous result the underlying error of a new wrapper, so the original
    // ends up deepest. With levels 0 it comes back unwrapped.
    for (int i = 0; i < levels; ++i) inner = ptr(DomainError("Wrapper", 1, "wrapped", inner));
    return inner;
}

} // namespace

TEST(DownloadFailureClassification, MapsEachErrorToItsKind) {
    using TK = TransportError::Kind;
    // The name appears only in the failure message, to tell table rows apart.
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::optional<Kind> expected;
    };
    // The same cause can classify differently by the error that carries it. A rate-limit download
    // error is server, while a plain HTTP 429 is other; the cache's busy error alone has no kind,
    // but inside a failed download it is other. A wrapper of another domain takes the kind of what
    // it wraps, and has none if that is absent or unknown. The search has a limit: under seven
    // wrappers a refused connection is still found as offline, under eight the answer is other,
    // whatever lies below.
    const std::vector<Case> cases = {
        {"timeout of the models command", ptr(ModelCommand::Timeout()), Kind::server},
        {"rate limited", ptr(DownloadError::rateLimited(429, "slow down")), Kind::server},
        {"stalled", ptr(DownloadError::stalled("f", 120)), Kind::server},
        {"model not found", ptr(DownloadError::modelNotFound("f")), Kind::notFound},
        {"network disabled", ptr(DownloadError::networkDisabled("op")), Kind::offline},
        {"html error page", ptr(DownloadError::htmlErrorResponse("f", "<html>")), Kind::other},
        {"invalid artifact", ptr(DownloadError::invalidArtifact("f", "empty")), Kind::other},
        {"model missing", ptr(DownloadError::modelMissing("r", {"a"})), Kind::other},
        {"invalid response", ptr(DownloadError::invalidResponse()), Kind::other},
        {"download failed: not connected", ptr(DownloadError::downloadFailed("f", transport(TK::notConnectedToInternet))),
         Kind::offline},
        {"download failed: HTTP 404", ptr(DownloadError::downloadFailed("f", ptr(DomainError::http(404)))), Kind::notFound},
        {"download failed: HTTP 503", ptr(DownloadError::downloadFailed("f", ptr(DomainError::http(503)))), Kind::server},
        {"download failed around an unknown error (the cache's busy)",
         ptr(DownloadError::downloadFailed("f", ptr(CacheError::busy()))), Kind::other},
        {"libcurl: connection refused", transport(TK::cannotConnectToHost), Kind::offline},
        {"libcurl: host not found", transport(TK::cannotFindHost), Kind::offline},
        {"libcurl: proxy not resolved", transport(TK::dnsLookupFailed), Kind::offline},
        {"libcurl: connection lost", transport(TK::networkConnectionLost), Kind::offline},
        {"libcurl: timed out", transport(TK::timedOut), Kind::server},
        {"libcurl: certificate", transport(TK::serverCertificateUntrusted), Kind::other},
        {"URL domain error: data not allowed", ptr(DomainError(DomainError::urlDomain, -1020, "x")), Kind::offline},
        {"URL domain error: roaming off", ptr(DomainError(DomainError::urlDomain, -1018, "x")), Kind::offline},
        {"URL domain error: bad URL", ptr(DomainError(DomainError::urlDomain, -1000, "x")), Kind::other},
        {"HTTP 410", ptr(DomainError::http(410)), Kind::notFound},
        {"HTTP 503", ptr(DomainError::http(503)), Kind::server},
        {"HTTP 429", ptr(DomainError::http(429)), Kind::other},
        {"other domain around a timeout", wrapped(transport(TK::timedOut), 1), Kind::server},
        {"other domain without an underlying error", ptr(DomainError("Wrapper", 1, "x")), std::nullopt},
        {"other domain around an unknown error", wrapped(ptr(std::runtime_error("x")), 1), std::nullopt},
        {"seven wrappers are looked through", wrapped(transport(TK::cannotConnectToHost), 7), Kind::offline},
        {"the eighth level counts as other", wrapped(transport(TK::cannotConnectToHost), 8), Kind::other},
        {"the cache's busy", ptr(CacheError::busy()), std::nullopt},
        {"a file-system error", ptr(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::permission_denied))),
         std::nullopt},
    };
    for (const auto& c : cases) {
        // A non-fatal check, so one wrong mapping does not hide the rows after it.
        EXPECT_EQ(ModelStore::classifyDownloadFailure(c.error, 0), c.expected) << c.name;
    }
}
