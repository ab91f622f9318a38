#pragma once

#include "tests/support/ScriptedHttpServer.h"

#include <optional>
#include <string>
#include <vector>

namespace tolvek::testing {

// An HTTP proxy on 127.0.0.1 that records what it is asked. An absolute-form GET for an
// http URL is fetched from that server (with the request's Authorization, Range and
// If-Range fields) and answered with its status, fields and body; CONNECT is answered with
// 407, as no tunnel is opened. When credentials are wanted, a request without that exact
// Proxy-Authorization value is answered with 407 too.
class ForwardingProxy {
public:
    explicit ForwardingProxy(std::optional<std::string> wantedAuthorization = std::nullopt);

    // "127.0.0.1:<port>", the form users give a proxy without a scheme.
    std::string address() const;
    std::vector<ScriptedHttpServer::Request> requests() const { return server_.requests(); }

private:
    ScriptedHttpServer server_;
};

} // namespace tolvek::testing
