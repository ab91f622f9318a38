#pragma once

#include "platform/http/HttpRequest.h"
#include "platform/http/HttpResponse.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvek::http {

struct ProxyEndpoint {
    std::string host; // a name, an IPv4 address or an IPv6 address (brackets optional)
    int port = 0;
    // How the proxy is spoken to: "http" (plain HTTP; CONNECT for https targets), or
    // "socks4", "socks4a", "socks5", "socks5h" (the last resolves names at the proxy).
    std::string scheme = "http";
    // Sent to the proxy only (Proxy-Authorization, or the SOCKS greeting), never to the
    // server a request is for.
    std::optional<std::string> user;
    std::optional<std::string> password;

    // "<scheme>://<host>:<port>", without the credentials.
    std::string address() const;
};

// Proxies per request scheme. Only these are used: proxy variables of the environment are
// never consulted by the HTTP stack itself, so a request without a configured proxy for
// its scheme goes direct.
struct ProxySettings {
    std::optional<ProxyEndpoint> https;
    std::optional<ProxyEndpoint> http;
    bool empty() const { return !https && !http; }
};

struct SessionConfiguration {
    ProxySettings proxies;
    // Largest piece of body handed to a data handler at once.
    std::size_t receiveBufferSize = 512 * 1024;
};

// One request in flight: run() performs it on the calling thread, handing the final
// response and then the body to the handler in order; cancel() may be called from any
// thread and makes run() end promptly with TransportError::Kind::cancelled.
//
// Redirects are followed here, one hop at a time, so every hop is checked: only http and
// https targets, and credentials (Authorization, Cookie, Proxy-Authorization) travel only
// while the target keeps the origin of the original request. The handler sees only the
// final response.
class Transfer {
public:
    struct Handler {
        // Called once with the final response before any body byte; false cancels.
        std::function<bool(const Response&)> onResponse;
        // Called with each piece of the final response's body; false cancels.
        std::function<bool(const char* data, std::size_t size)> onData;
    };

    Transfer(Request request, SessionConfiguration configuration);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Performs the request. `shouldCancel`, when given, is polled while waiting for the
    // network (at least every 100 ms); true cancels like cancel(). Throws TransportError,
    // or what a handler threw (the transfer is then abandoned).
    Response run(const Handler& handler, const std::function<bool()>& shouldCancel = {});
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    const Request& request() const { return request_; }

private:
    struct Hop;
    void performHop(const Request& request, const Handler& handler, const std::function<bool()>& shouldCancel, Hop& hop);

    Request request_;
    SessionConfiguration configuration_;
    std::atomic<bool> cancelled_{false};
    std::mutex multiMutex_;
    void* multi_ = nullptr; // the CURLM of the hop in flight, for wake-ups from cancel()
};

// Makes transfers with one configuration; cheap to share between threads.
class Session {
public:
    explicit Session(SessionConfiguration configuration = {});

    const SessionConfiguration& configuration() const { return configuration_; }

    std::shared_ptr<Transfer> makeTransfer(Request request) const;

    struct DataResult {
        Response response;
        std::string body;
    };
    // Performs a request and keeps the whole body in memory: for small bodies only.
    DataResult data(const Request& request, const std::function<bool()>& shouldCancel = {}) const;

private:
    SessionConfiguration configuration_;
};

} // namespace tolvek::http
