// Which sort of download failure ended a `models` run, for the `kind` of its error event.
// Errors of the hub client, the HTTP layer (libcurl failures carry URL-loading codes) and
// HTTP statuses are recognised; wrapped errors are looked through.
#include "engine/Process/ModelCommand.h"
#include "engine/Process/ModelStore.h"

#include "platform/http/TransportError.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/DownloadError.h"

namespace tolvek::engine {

using protocol::ModelDownloadFailureKind;
using TransportKind = http::TransportError::Kind;

namespace {

// URL-loading codes the HTTP layer never produces on Linux but that still mean "no
// network" when another component reports them.
constexpr int internationalRoamingOff = -1018;
constexpr int dataNotAllowed = -1020;

} // namespace

ModelDownloadFailureKind ModelStore::classifyURLFailure(int code) {
    using http::TransportError;
    for (TransportKind kind : {TransportKind::notConnectedToInternet, TransportKind::cannotFindHost, TransportKind::dnsLookupFailed,
                               TransportKind::cannotConnectToHost, TransportKind::networkConnectionLost}) {
        if (code == TransportError::codeOf(kind)) return ModelDownloadFailureKind::offline;
    }
    if (code == dataNotAllowed || code == internationalRoamingOff) return ModelDownloadFailureKind::offline;
    if (code == TransportError::codeOf(TransportKind::timedOut)) return ModelDownloadFailureKind::server;
    return ModelDownloadFailureKind::other;
}

std::optional<ModelDownloadFailureKind> ModelStore::classifyDownloadFailure(const std::exception_ptr& error, int depth) {
    if (depth > 7) return ModelDownloadFailureKind::other;
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const ModelCommand::Timeout&) {
        return ModelDownloadFailureKind::server;
    } catch (const kelvane::DownloadError& e) {
        using Kind = kelvane::DownloadError::Kind;
        switch (e.kind()) {
        case Kind::rateLimited:
        case Kind::stalled: return ModelDownloadFailureKind::server;
        case Kind::modelNotFound: return ModelDownloadFailureKind::notFound;
        case Kind::networkDisabled: return ModelDownloadFailureKind::offline;
        case Kind::downloadFailed: return classifyDownloadFailure(e.underlying(), depth + 1).value_or(ModelDownloadFailureKind::other);
        case Kind::htmlErrorResponse:
        case Kind::invalidArtifact:
        case Kind::modelMissing:
        case Kind::invalidResponse: return ModelDownloadFailureKind::other;
        }
        return ModelDownloadFailureKind::other;
    } catch (const http::TransportError& e) {
        return classifyURLFailure(e.code());
    } catch (const kelvane::DomainError& e) {
        if (e.domain() == kelvane::DomainError::urlDomain) return classifyURLFailure(e.code());
        if (e.domain() == kelvane::DomainError::httpDomain) {
            if (e.code() == 404 || e.code() == 410) return ModelDownloadFailureKind::notFound;
            if (e.code() >= 500 && e.code() <= 599) return ModelDownloadFailureKind::server;
            return ModelDownloadFailureKind::other;
        }
        if (e.underlying()) return classifyDownloadFailure(e.underlying(), depth + 1);
        return std::nullopt;
    } catch (const std::nested_exception& e) {
        // The standard library's way of carrying an underlying error.
        if (e.nested_ptr()) return classifyDownloadFailure(e.nested_ptr(), depth + 1);
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace tolvek::engine
