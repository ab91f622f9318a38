#include "platform/http/HttpSession.h"
#include "platform/http/TransportError.h"
#include "tests/support/FakeHub.h"
#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

using tolvek::http::Request;
using tolvek::http::Session;
using tolvek::http::Transfer;
using tolvek::http::TransportError;
using tolvek::testing::FakeHub;

namespace {

constexpr const char* repo = "Owner/model";

Request get(const std::string& url) {
    Request request;
    request.url = url;
    request.timeout = 10;
    return request;
}

TransportError::Kind failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const TransportError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no transport error";
    return TransportError::Kind::unknown;
}

} // namespace

TEST(HttpSession, FetchesBodyWithFinalStatusAndHeaders) {
    FakeHub hub;
    hub.addFile(repo, "a.bin", "hello world");
    Session session;
    const auto result = session.data(get(hub.baseUrl() + "/Owner/model/resolve/main/a.bin"));
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(result.body, "hello world");
    EXPECT_EQ(result.response.expectedContentLength, 11);
    EXPECT_TRUE(result.response.header("etag").has_value());

    const auto missing = session.data(get(hub.baseUrl() + "/Owner/model/resolve/main/none.bin"));
    EXPECT_EQ(missing.response.status, 404);
}

TEST(HttpSession, RedirectToAnotherOriginDropsCredentialsButKeepsRange) {
    FakeHub hub;
    hub.addFile(repo, "a.bin", "0123456789", {FakeHub::FileOptions::Validator::none});
    hub.pushFault(repo, "a.bin", FakeHub::Fault::redirectToMirror());
    Request request = get(hub.baseUrl() + "/Owner/model/resolve/main/a.bin");
    request.headers.set("Authorization", "Bearer secret");
    request.headers.set("Range", "bytes=4-");
    const auto result = Session().data(request);
    EXPECT_EQ(result.response.status, 206);
    EXPECT_EQ(result.body, "456789");
    EXPECT_EQ(result.response.url, hub.mirrorUrl() + "/mirror/Owner/model/a.bin");

    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret");
    EXPECT_EQ(requests[1].listener, "mirror");
    EXPECT_FALSE(requests[1].header("authorization").has_value());
    EXPECT_EQ(requests[1].header("range"), "bytes=4-");
}

TEST(HttpSession, ProxyVariablesOfTheEnvironmentAreNotUsedByThemselves) {
    FakeHub hub;
    hub.addFile(repo, "a.bin", "direct");
    // A proxy that does not exist: a request through it would fail.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        setenv(name, "http://127.0.0.1:9", 1);
    }
    const auto result = Session().data(get(hub.baseUrl() + "/Owner/model/resolve/main/a.bin"));
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    EXPECT_EQ(result.body, "direct");
}

TEST(HttpSession, ConfiguredProxyIsUsed) {
    FakeHub hub;
    tolvek::http::SessionConfiguration configuration;
    configuration.proxies.http = tolvek::http::ProxyEndpoint{"127.0.0.1", 9};
    Session session(configuration);
    EXPECT_EQ(failureOf([&] { session.data(get(hub.baseUrl() + "/Owner/model/resolve/main/a.bin")); }),
              TransportError::Kind::cannotConnectToHost);
    EXPECT_TRUE(hub.requests().empty());

    // The failure names the proxy it could not reach (and never its password).
    configuration.proxies.http->user = "alice";
    configuration.proxies.http->password = "s3cret";
    try {
        Session(configuration).data(get(hub.baseUrl() + "/Owner/model/resolve/main/a.bin"));
        ADD_FAILURE() << "no error";
    } catch (const TransportError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("through the proxy http://127.0.0.1:9"), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
}

// A line break in a field would end it early and turn the rest into a field (or a head) of
// its own: such a request is refused before anything is sent, and the value is not quoted.
TEST(HttpSession, FieldsWithLineBreaksAreNeverSent) {
    FakeHub hub;
    hub.addFile(repo, "a.bin", "body");
    struct Case {
        std::string name, value;
    };
    const Case cases[] = {
        {"Authorization", "Bearer secret\n"},
        {"Authorization", "Bearer secret\r\nX-Injected: 1"},
        {"Range", "bytes=0-\r"},
        {"X-Name\r\nX-Injected", "1"},
    };
    for (const Case& c : cases) {
        auto request = get(hub.baseUrl() + "/Owner/model/resolve/main/a.bin");
        request.headers.set(c.name, c.value);
        try {
            Session().data(request);
            ADD_FAILURE() << "sent: " << c.value;
        } catch (const TransportError& error) {
            EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(hub.requests().empty());
}

// Proxies are spoken to as their scheme says, with their credentials and to them alone;
// a redirect elsewhere keeps the proxy (and its credentials) but drops the origin's.
TEST(HttpSession, ProxyGetsItsCredentialsAcrossRedirectsAndTheOriginKeepsItsOwn) {
    using tolvek::testing::responseHead;
    tolvek::testing::ScriptedHttpServer proxy([](const tolvek::testing::ScriptedHttpServer::Request& request) {
        if (request.target == "http://hub.invalid/a.bin") {
            return responseHead("302 Found", {"Location: http://cdn.invalid/blob", "Content-Length: 0"});
        }
        return responseHead("200 OK", {"Content-Length: 4"}) + "blob";
    });
    tolvek::http::SessionConfiguration configuration;
    configuration.proxies.http = tolvek::http::ProxyEndpoint{"127.0.0.1", proxy.port(), "http", "alice", "p@ss:/w"};
    auto request = get("http://hub.invalid/a.bin");
    request.headers.set("Authorization", "Bearer hub-token");
    const auto result = Session(configuration).data(request);
    EXPECT_EQ(result.body, "blob");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "http://cdn.invalid/blob");
    for (const auto& received : requests) EXPECT_EQ(received.header("proxy-authorization"), "Basic YWxpY2U6cEBzczovdw==");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer hub-token");
    EXPECT_FALSE(requests[1].header("authorization").has_value());
}

namespace {

// What a SOCKS5 proxy on 127.0.0.1 was told by one client: it asks for a user name and
// password, records them and the target, and then refuses the connection.
struct Socks5Greeting {
    std::string user, password, host;
    int port = 0;
};

class Socks5Recorder {
public:
    Socks5Recorder() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        greeting_ = std::async(std::launch::async, [this] { return serveOne(); });
    }
    ~Socks5Recorder() { ::close(listener_); }

    int port() const { return port_; }
    // The greeting of the first client (waits up to 30 s for it).
    Socks5Greeting greeting() { return greeting_.get(); }

private:
    static bool readExactly(int socket, void* buffer, std::size_t size) {
        auto* bytes = static_cast<unsigned char*>(buffer);
        for (std::size_t got = 0; got < size;) {
            pollfd entry{socket, POLLIN, 0};
            if (::poll(&entry, 1, 30000) <= 0) return false;
            const ssize_t n = ::recv(socket, bytes + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    static std::string readCounted(int socket) {
        unsigned char length = 0;
        if (!readExactly(socket, &length, 1)) return {};
        std::string text(length, '\0');
        if (length && !readExactly(socket, text.data(), length)) return {};
        return text;
    }

    Socks5Greeting serveOne() {
        Socks5Greeting seen;
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, 30000) <= 0) return seen;
        const int socket = ::accept(listener_, nullptr, nullptr);
        if (socket < 0) return seen;
        unsigned char head[2];
        if (readExactly(socket, head, 2) && head[0] == 5) {
            std::string methods(head[1], '\0');
            readExactly(socket, methods.data(), methods.size());
            const unsigned char chooseUserPassword[] = {5, 2};
            ::send(socket, chooseUserPassword, 2, MSG_NOSIGNAL);
            unsigned char version = 0;
            if (readExactly(socket, &version, 1) && version == 1) {
                seen.user = readCounted(socket);
                seen.password = readCounted(socket);
                const unsigned char accepted[] = {1, 0};
                ::send(socket, accepted, 2, MSG_NOSIGNAL);
                unsigned char request[4];
                if (readExactly(socket, request, 4) && request[3] == 3) { // a domain name
                    seen.host = readCounted(socket);
                    unsigned char port[2];
                    if (readExactly(socket, port, 2)) seen.port = port[0] << 8 | port[1];
                }
                const unsigned char refused[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
                ::send(socket, refused, sizeof refused, MSG_NOSIGNAL);
            }
        }
        ::close(socket);
        return seen;
    }

    int listener_ = -1;
    int port_ = 0;
    std::future<Socks5Greeting> greeting_;
};

} // namespace

// A socks5h proxy is spoken to as SOCKS: the credentials go into its greeting, and the
// target's name is left for the proxy to resolve.
TEST(HttpSession, Socks5hProxyGetsTheCredentialsAndTheNameToResolve) {
    Socks5Recorder proxy;
    tolvek::http::SessionConfiguration configuration;
    configuration.proxies.https = tolvek::http::ProxyEndpoint{"127.0.0.1", proxy.port(), "socks5h", "alice", "p@ss"};
    auto request = get("https://hub.invalid:8443/Owner/model/resolve/main/a.bin");
    request.headers.set("Authorization", "Bearer hub-token");
    EXPECT_THROW(Session(configuration).data(request), TransportError);
    const auto seen = proxy.greeting();
    EXPECT_EQ(seen.user, "alice");
    EXPECT_EQ(seen.password, "p@ss");
    EXPECT_EQ(seen.host, "hub.invalid");
    EXPECT_EQ(seen.port, 8443);
}

TEST(HttpSession, TransportFailuresMapToTheirKinds) {
    FakeHub hub;
    hub.addGeneratedFile(repo, "big.bin", 1 << 20);
    hub.pushFault(repo, "big.bin", FakeHub::Fault::dropAfter(1000));
    Session session;
    EXPECT_EQ(failureOf([&] { session.data(get(hub.baseUrl() + "/Owner/model/resolve/main/big.bin")); }),
              TransportError::Kind::networkConnectionLost);
    EXPECT_EQ(failureOf([&] { session.data(get("http://127.0.0.1:9/x")); }), TransportError::Kind::cannotConnectToHost);
    EXPECT_EQ(failureOf([&] { session.data(get("not a url")); }), TransportError::Kind::badURL);
    EXPECT_EQ(TransportError(TransportError::Kind::timedOut).code(), -1001);
    EXPECT_EQ(TransportError(TransportError::Kind::cancelled).code(), -999);
}

TEST(HttpSession, CancelFromAnotherThreadEndsTheTransferPromptly) {
    FakeHub hub;
    hub.addGeneratedFile(repo, "slow.bin", 1 << 20);
    hub.pushFault(repo, "slow.bin", FakeHub::Fault::trickle(10, 0.05));
    auto transfer = Session().makeTransfer(get(hub.baseUrl() + "/Owner/model/resolve/main/slow.bin"));
    std::promise<void> firstByte;
    bool signalled = false;
    Transfer::Handler handler;
    handler.onData = [&](const char*, std::size_t) {
        if (!signalled) {
            signalled = true;
            firstByte.set_value();
        }
        return true;
    };
    auto run = std::async(std::launch::async, [&] { return failureOf([&] { transfer->run(handler); }); });
    firstByte.get_future().wait();
    const auto started = std::chrono::steady_clock::now();
    transfer->cancel();
    EXPECT_EQ(run.get(), TransportError::Kind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(HttpSession, HandlerCanRefuseTheResponse) {
    FakeHub hub;
    hub.addFile(repo, "a.bin", "body");
    auto transfer = Session().makeTransfer(get(hub.baseUrl() + "/Owner/model/resolve/main/a.bin"));
    bool sawData = false;
    Transfer::Handler handler;
    handler.onResponse = [](const tolvek::http::Response& response) { return response.status != 200; };
    handler.onData = [&](const char*, std::size_t) { return sawData = true; };
    EXPECT_EQ(failureOf([&] { transfer->run(handler); }), TransportError::Kind::cancelled);
    EXPECT_FALSE(sawData);
}

// Bodies are asked for uncoded. A 2xx body coded anyway is refused rather than handed on
// as if it were the resource; an error answer still gives its status; a caller that asks
// for codings itself gets what it asked for.
TEST(HttpSession, ContentCodingsOnlyWhenAskedFor) {
    using tolvek::testing::responseHead;
    using tolvek::testing::ScriptedHttpServer;
    const std::string coded("\x1f\x8b\x08\x00", 4); // the start of a gzip stream
    ScriptedHttpServer server([&](const ScriptedHttpServer::Request& request) {
        const std::string status = request.target == "/missing" ? "404 Not Found" : "200 OK";
        return responseHead(status, {"content-encoding: GZIP", "Content-Length: 4"}) + coded;
    });
    EXPECT_EQ(failureOf([&] { Session().data(get(server.baseUrl() + "/f.bin")); }), TransportError::Kind::badServerResponse);
    EXPECT_EQ(Session().data(get(server.baseUrl() + "/missing")).response.status, 404);
    Request own = get(server.baseUrl() + "/f.bin");
    own.headers.set("Accept-Encoding", "gzip");
    EXPECT_EQ(Session().data(own).body, coded);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
    EXPECT_EQ(requests[2].header("accept-encoding"), "gzip");
}

// An obsolete folded header line continues the field before it.
TEST(HttpSession, FoldedHeaderLinesContinueTheirField) {
    using tolvek::testing::ScriptedHttpServer;
    ScriptedHttpServer server([](const ScriptedHttpServer::Request&) -> std::string {
        return "HTTP/1.1 200 OK\r\nLink: <http://127.0.0.1:9/next>;\r\n\trel=\"next\",\r\n <http://127.0.0.1:9/last>; rel=last\r\n"
               "ETag: \"abc\"\r\nContent-Length: 2\r\n\r\nok";
    });
    const auto result = Session().data(get(server.baseUrl() + "/f"));
    EXPECT_EQ(result.body, "ok");
    EXPECT_EQ(result.response.header("Link"), "<http://127.0.0.1:9/next>; rel=\"next\", <http://127.0.0.1:9/last>; rel=last");
    EXPECT_EQ(result.response.header("ETag"), "\"abc\"");
    EXPECT_EQ(result.response.headers.fields().size(), 3u) << "no field made of a folded line";
}
