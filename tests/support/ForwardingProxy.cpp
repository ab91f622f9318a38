/*
 * Answers plain HTTP proxy requests by fetching the target itself and sending the result back. The
 * constructor gives the scripted server one handler: it turns away CONNECT and wrong credentials
 * with 407 and passes other requests to forward, which makes the outgoing request and rebuilds the
 * answer as one string.
 */
#include "tests/support/ForwardingProxy.h"

#include <httplib.h>

#include <cctype>

namespace tolvek::testing {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string forward(const ScriptedHttpServer::Request& request) {
    const std::string& target = request.target;
    const auto authorityStart = target.find("://");
    if (target.rfind("http://", 0) != 0 || authorityStart == std::string::npos) {
        return responseHead("400 Bad Request", {"Content-Length: 0"});
    }
    const auto pathStart = target.find('/', authorityStart + 3);
    const std::string origin = target.substr(0, pathStart);
    const std::string path = pathStart == std::string::npos ? "/" : target.substr(pathStart);
    httplib::Client client(origin);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    for (const char* name : {"authorization", "range", "if-range"}) {
        if (auto value = request.header(name)) headers.emplace(name, *value);
    }
    const auto answer = client.Get(path, headers);
    if (!answer) return responseHead("502 Bad Gateway", {"Content-Length: 0"});
    std::vector<std::string> lines;
    for (const auto& [name, value] : answer->headers) {
        const std::string key = lower(name);
        // The client library has already read the whole body, so the origin's framing fields no
        // longer describe what is sent; a new Content-Length takes their place.
        if (key == "content-length" || key == "transfer-encoding" || key == "connection" || key == "keep-alive") continue;
        lines.push_back(name + ": " + value);
    }
    lines.push_back("Content-Length: " + std::to_string(answer->body.size()));
    return responseHead(std::to_string(answer->status) + " Forwarded", lines) + answer->body;
}

} // namespace

ForwardingProxy::ForwardingProxy(std::optional<std::string> wantedAuthorization)
    : server_([wanted = std::move(wantedAuthorization)](const ScriptedHttpServer::Request& request) {
          const std::string refusal =
              responseHead("407 Proxy Authentication Required", {"Proxy-Authenticate: Basic realm=\"test\"", "Content-Length: 0"});
          if (request.method == "CONNECT") return refusal;
          // A missing header compares unequal to a wanted value, so it is refused as well; without
          // a wanted value nothing is checked.
          if (wanted && request.header("proxy-authorization") != wanted) return refusal;
          return forward(request);
      }) {}

std::string ForwardingProxy::address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

} // namespace tolvek::testing
