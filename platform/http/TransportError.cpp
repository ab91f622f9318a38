/*
 * Turns the kind of a transport failure into the text and the number that callers see. The
 * constructor builds what() from the fixed sentence of the kind and an optional detail, and stores
 * kind and detail separately, so neither has to be parsed back out of the message. The two lookup
 * switches each list the kinds one by one, so a new kind needs a line in both.
 */
#include "platform/http/TransportError.h"

namespace tolvek::http {

namespace {

// An empty detail leaves the bare sentence; timedOut with "10 s" gives "The request timed out. (10
// s)".
std::string messageOf(TransportError::Kind kind, const std::string& detail) {
    std::string text = TransportError::describe(kind);
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

} // namespace

// The base class is initialised before the members, so the message is built from detail before
// detail is moved away.
TransportError::TransportError(Kind kind, std::string detail)
    : std::runtime_error(messageOf(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

int TransportError::code() const { return codeOf(kind_); }

int TransportError::codeOf(Kind kind) {
    switch (kind) {
    case Kind::cancelled: return -999;
    case Kind::badURL: return -1000;
    case Kind::timedOut: return -1001;
    case Kind::unsupportedURL: return -1002;
    case Kind::cannotFindHost: return -1003;
    case Kind::cannotConnectToHost: return -1004;
    case Kind::networkConnectionLost: return -1005;
    case Kind::dnsLookupFailed: return -1006;
    case Kind::tooManyRedirects: return -1007;
    case Kind::resourceUnavailable: return -1008;
    case Kind::notConnectedToInternet: return -1009;
    case Kind::badServerResponse: return -1011;
    case Kind::secureConnectionFailed: return -1200;
    case Kind::serverCertificateUntrusted: return -1202;
    case Kind::unknown: return -1;
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return -1;
}

// Returns string literals, so the pointer stays valid for the whole program and must not be freed.
const char* TransportError::describe(Kind kind) {
    switch (kind) {
    case Kind::cancelled: return "cancelled";
    case Kind::badURL: return "unsupported URL";
    case Kind::timedOut: return "The request timed out.";
    case Kind::unsupportedURL: return "unsupported URL";
    case Kind::cannotFindHost: return "A server with the specified hostname could not be found.";
    case Kind::cannotConnectToHost: return "Could not connect to the server.";
    case Kind::networkConnectionLost: return "The network connection was lost.";
    case Kind::dnsLookupFailed: return "The proxy host name could not be resolved.";
    case Kind::tooManyRedirects: return "too many HTTP redirects";
    case Kind::resourceUnavailable: return "The requested resource is unavailable.";
    case Kind::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case Kind::badServerResponse: return "The server returned a response that could not be read.";
    case Kind::secureConnectionFailed: return "A TLS error caused the secure connection to fail.";
    case Kind::serverCertificateUntrusted: return "The certificate for this server is invalid.";
    case Kind::unknown: return "An unknown transport error occurred.";
    }
    return "An unknown transport error occurred.";
}

} // namespace tolvek::http
