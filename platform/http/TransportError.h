#pragma once

#include <stdexcept>
#include <string>

namespace tolvek::http {

// A request that ended without a usable response. The kinds carry the numeric codes of
// the URL-loading error domain other parts of the system classify errors by (retry or
// not, cancelled or not).
class TransportError : public std::runtime_error {
public:
    enum class Kind {
        cancelled,                  // -999
        badURL,                     // -1000
        timedOut,                   // -1001
        unsupportedURL,             // -1002
        cannotFindHost,             // -1003
        cannotConnectToHost,        // -1004
        networkConnectionLost,      // -1005
        dnsLookupFailed,            // -1006
        tooManyRedirects,           // -1007
        resourceUnavailable,        // -1008
        notConnectedToInternet,     // -1009
        badServerResponse,          // -1011
        secureConnectionFailed,     // -1200
        serverCertificateUntrusted, // -1202
        unknown,                    // -1
    };

    // The domain name of every TransportError.
    static constexpr const char* domain = "NSURLErrorDomain";

    TransportError(Kind kind, std::string detail = {});

    Kind kind() const { return kind_; }
    int code() const;
    const std::string& detail() const { return detail_; }

    static int codeOf(Kind kind);
    static const char* describe(Kind kind);

private:
    Kind kind_;
    std::string detail_;
};

} // namespace tolvek::http
