#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::testing {

// An HTTP peer on 127.0.0.1 that answers each connection with exactly the bytes a test
// scripts, then closes it: for responses a well-behaved server library would not send
// (HTTP/1.0 bodies ended by closing, chunk extensions and trailers, interim responses,
// contradicting headers, unasked-for encodings).
class ScriptedHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;                         // as sent: path and query
        std::map<std::string, std::string> headers; // lower-case names

        std::optional<std::string> header(const std::string& lowerCaseName) const;
    };

    // The raw bytes to send for a request; an empty reply closes without answering.
    using Responder = std::function<std::string(const Request&)>;

    explicit ScriptedHttpServer(Responder responder);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    // "http://127.0.0.1:<port>", no trailing "/".
    std::string baseUrl() const;
    int port() const;
    std::vector<Request> requests() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// "HTTP/1.1 <status line>", the header lines and a blank line: the head of a response.
std::string responseHead(const std::string& statusLine, const std::vector<std::string>& headerLines);

} // namespace tolvek::testing
