#include "platform/http/HttpSession.h"

#include "platform/http/CurlTransfer.h"
#include "platform/http/TransportError.h"
#include "platform/http/Url.h"
#include "platform/text/AsciiText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::http {

namespace {

TransportError::Kind kindOf(CURLcode code) {
    using Kind = TransportError::Kind;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Kind::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST: return Kind::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return Kind::cannotConnectToHost;
    case CURLE_COULDNT_RESOLVE_PROXY: return Kind::dnsLookupFailed;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return Kind::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return Kind::secureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return Kind::serverCertificateUntrusted;
    case CURLE_URL_MALFORMAT: return Kind::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return Kind::unsupportedURL;
    case CURLE_TOO_MANY_REDIRECTS: return Kind::tooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return Kind::badServerResponse;
    case CURLE_ABORTED_BY_CALLBACK: return Kind::cancelled;
    default: return Kind::unknown;
    }
}

std::int64_t contentLengthOf(const HeaderFields& headers) {
    const auto lengths = contentLengths(headers);
    if (lengths.empty()) return -1;
    const std::string_view digits = lengths.front();
    std::int64_t length = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error != std::errc() || end != digits.data() + digits.size() || length < 0) return -1;
    return length;
}

// Runs a handler inside a libcurl callback: what it throws must not cross libcurl's C
// frames, so it is kept for run() to rethrow. Returns whether the transfer goes on.
template <class Hop, class Call>
bool callHandler(Hop& hop, Call&& call) {
    try {
        if (call()) return true;
    } catch (...) {
        hop.handlerError = std::current_exception();
    }
    hop.abortedByHandler = true;
    return false;
}

bool isRedirectStatus(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

} // namespace

struct Transfer::Hop {
    const Handler* handler = nullptr;
    Response response;
    bool headersComplete = false;
    bool redirecting = false;
    bool abortedByHandler = false;
    std::exception_ptr handlerError; // thrown by a handler; carried past libcurl's C frames
    std::exception_ptr refusal;      // a final response this layer will not hand on
    bool acceptsCodings = false;     // the caller asked for content codings of its own
    std::string redirectTarget;
};

Transfer::Transfer(Request request, SessionConfiguration configuration)
    : request_(std::move(request)), configuration_(std::move(configuration)) {}

Transfer::~Transfer() = default;

void Transfer::cancel() {
    cancelled_.store(true);
    std::lock_guard lock(multiMutex_);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

Response Transfer::run(const Handler& handler, const std::function<bool()>& shouldCancel) {
    Request current = request_;
    auto origin = parseUrl(current.url);
    if (!origin) throw TransportError(TransportError::Kind::badURL, redactUserInfo(current.url));
    for (int hops = 0;; ++hops) {
        Hop hop;
        performHop(current, handler, shouldCancel, hop);
        if (!hop.redirecting) return std::move(hop.response);
        if (hops >= current.maxRedirects) throw TransportError(TransportError::Kind::tooManyRedirects);
        const auto target = parseUrl(hop.redirectTarget);
        if (!target || (target->scheme != "http" && target->scheme != "https")) {
            throw TransportError(TransportError::Kind::unsupportedURL, "redirect to an unsupported location");
        }
        if (!sameOrigin(*origin, *target)) {
            // Credentials belong to the origin they were written for; a redirect elsewhere
            // (a CDN, or any host a server names) never receives them.
            for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"}) current.headers.remove(name);
        }
        current.url = hop.redirectTarget;
    }
}

void Transfer::performHop(const Request& request, const Handler& handler, const std::function<bool()>& shouldCancel, Hop& hop) {
    const auto stopRequested = [&] { return cancelled_.load() || (shouldCancel && shouldCancel()); };
    if (stopRequested()) throw TransportError(TransportError::Kind::cancelled);

    const curl::EasyHandle easy = curl::makeEasy();
    if (!easy) throw TransportError(TransportError::Kind::unknown, "cannot create a transfer");
    CURL* e = easy.get();
    char errorText[CURL_ERROR_SIZE] = {};

    curl::HeaderList headerList;
    // Bodies are stored and resumed byte for byte: without this a server may choose any
    // content coding, and Content-Length and ranges would count the coded bytes.
    if (!request.headers.contains("Accept-Encoding") && !headerList.append("Accept-Encoding: identity"))
        throw TransportError(TransportError::Kind::unknown, "out of memory");
    for (const auto& [name, value] : request.headers.fields()) {
        // A line break would end the field early and make the rest a field, or the head, of
        // its own. The value (a token, say) stays out of the message.
        if ((name + value).find_first_of("\r\n") != std::string::npos)
            throw TransportError(TransportError::Kind::unknown, "the request field " + name + " holds a line break");
        // "Name;" is libcurl's spelling of a header sent with an empty value.
        if (!headerList.append(value.empty() ? name + ";" : name + ": " + value))
            throw TransportError(TransportError::Kind::unknown, "out of memory");
    }

    const auto target = parseUrl(request.url);
    if (!target) throw TransportError(TransportError::Kind::badURL, redactUserInfo(request.url));
    const auto& proxies = configuration_.proxies;
    const ProxyEndpoint* endpoint = nullptr;
    if (target->scheme == "https" && proxies.https) {
        endpoint = &*proxies.https;
    } else if (target->scheme == "http" && proxies.http) {
        endpoint = &*proxies.http;
    }
    const std::string proxy = endpoint ? endpoint->address() : std::string();

    // Redirects are followed by run(), one checked hop at a time, never by libcurl. The
    // request's timeout bounds the connection and any stretch without data alike.
    curl::Limits limits;
    limits.connectTimeoutMs = static_cast<long>(request.timeout * 1000.0);
    limits.idleSeconds = std::max(1L, static_cast<long>(std::ceil(request.timeout)));
    curl::setUp(e, request.url, errorText, limits);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
    // An empty proxy and an empty no-proxy list keep libcurl from reading proxy variables
    // of the environment on its own.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (endpoint) {
        // Given apart from the address, so a password holding "@", ":" or "/" is taken as
        // written; libcurl hands these to the proxy alone, through every hop.
        if (endpoint->user) curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, endpoint->user->c_str());
        if (endpoint->password) curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, endpoint->password->c_str());
    }
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(configuration_.receiveBufferSize));

    using HeaderCallback = size_t (*)(char*, size_t, size_t, void*);
    HeaderCallback onHeader = [](char* data, size_t, size_t count, void* context) -> size_t {
        Hop& hop = *static_cast<Hop*>(context);
        const std::string_view line(data, count);
        if (line.substr(0, 5) == "HTTP/") {
            // A new status line: an interim (1xx) response's fields are dropped.
            hop.response.headers.clear();
            hop.headersComplete = false;
            const auto space = line.find(' ');
            int status = 0;
            if (space != std::string_view::npos) {
                std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
            }
            hop.response.status = status;
            return count;
        }
        if (line == "\r\n" || line == "\n") {
            if (hop.response.status >= 100 && hop.response.status < 200) return count;
            hop.headersComplete = true;
            hop.response.expectedContentLength = contentLengthOf(hop.response.headers);
            if (isRedirectStatus(hop.response.status) && hop.response.headers.contains("Location")) {
                hop.redirecting = true;
                return count;
            }
            const bool success = hop.response.status >= 200 && hop.response.status <= 299;
            if (auto coding = success ? unaskedContentCoding(hop.response.headers, hop.acceptsCodings) : std::nullopt) {
                hop.refusal = std::make_exception_ptr(
                    TransportError(TransportError::Kind::badServerResponse,
                                   "the body came with Content-Encoding: " + *coding + ", which was not asked for"));
                return 0;
            }
            if (success && hasConflictingContentLengths(hop.response.headers)) {
                hop.refusal = std::make_exception_ptr(
                    TransportError(TransportError::Kind::badServerResponse, "conflicting Content-Length fields"));
                return 0;
            }
            const auto& onResponse = hop.handler->onResponse;
            if (!onResponse) return count;
            return callHandler(hop, [&] { return onResponse(hop.response); }) ? count : 0;
        }
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // An obsolete folded line continues the field before it; read alone it would
            // cut that value short, or pass for a field of its own.
            hop.response.headers.continueLast(text::trimmed(line));
            return count;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            hop.response.headers.add(std::string(text::trimmed(line.substr(0, colon))),
                                     std::string(text::trimmed(line.substr(colon + 1))));
        }
        return count;
    };
    using WriteCallback = size_t (*)(char*, size_t, size_t, void*);
    WriteCallback onBody = [](char* data, size_t, size_t count, void* context) -> size_t {
        Hop& hop = *static_cast<Hop*>(context);
        const auto& onData = hop.handler->onData;
        if (hop.redirecting || !onData) return count;
        return callHandler(hop, [&] { return onData(data, count); }) ? count : 0;
    };
    hop.handler = &handler;
    hop.response.url = request.url;
    hop.acceptsCodings = request.headers.contains("Accept-Encoding");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);

    CURLM* multi = curl_multi_init();
    if (!multi) throw TransportError(TransportError::Kind::unknown, "cannot create a transfer");
    curl_multi_add_handle(multi, e);
    {
        std::lock_guard lock(multiMutex_);
        multi_ = multi;
    }
    CURLcode result = CURLE_OK;
    bool stopped = false;
    bool done = false;
    while (!done) {
        if (stopRequested()) {
            stopped = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (!done && running == 0) done = true;
        if (!done) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    {
        std::lock_guard lock(multiMutex_);
        multi_ = nullptr;
    }
    curl_multi_remove_handle(multi, e);
    curl_multi_cleanup(multi);

    if (hop.refusal) std::rethrow_exception(hop.refusal);
    if (hop.handlerError) std::rethrow_exception(hop.handlerError);
    if (stopped || hop.abortedByHandler) throw TransportError(TransportError::Kind::cancelled);
    if (result != CURLE_OK) {
        std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
        // Through a proxy every connection goes to the proxy: say which, so a dead or
        // mistyped proxy setting is not taken for an unreachable server.
        if (endpoint) detail += "; through the proxy " + endpoint->address();
        throw TransportError(kindOf(result), detail);
    }
    if (!hop.headersComplete) throw TransportError(TransportError::Kind::badServerResponse);
    if (hop.redirecting) {
        char* location = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            hop.redirectTarget = location;
        } else if (auto resolved = resolveReference(request.url, hop.response.headers.value("Location").value_or(""))) {
            hop.redirectTarget = *resolved;
        } else {
            throw TransportError(TransportError::Kind::badServerResponse, "unusable redirect location");
        }
    }
}

std::string ProxyEndpoint::address() const {
    const bool bareIPv6 = !host.empty() && host.front() != '[' && host.find(':') != std::string::npos;
    return scheme + "://" + (bareIPv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Session::Session(SessionConfiguration configuration) : configuration_(std::move(configuration)) {}

std::shared_ptr<Transfer> Session::makeTransfer(Request request) const {
    return std::make_shared<Transfer>(std::move(request), configuration_);
}

Session::DataResult Session::data(const Request& request, const std::function<bool()>& shouldCancel) const {
    DataResult result;
    Transfer transfer(request, configuration_);
    Transfer::Handler handler;
    handler.onData = [&](const char* data, std::size_t size) {
        result.body.append(data, size);
        return true;
    };
    result.response = transfer.run(handler, shouldCancel);
    return result;
}

} // namespace tolvek::http
