/*
 * Answers HTTP requests on a loopback socket with scripted bytes, one connection at a time on a
 * thread of its own. That thread loops in run(), and serve() takes a connection from reading its
 * head, through recording the request and sending the responder's bytes, to the final drain. The
 * request list is shared with the test under the mutex, while the stop flag is atomic and looked
 * at between short polls. The destructor relies on those polls to join the thread.
 */
#include "tests/support/ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tolvek::testing {

struct ScriptedHttpServer::State {
    Responder responder;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::thread thread;

    // Waits up to 30 s for the socket to become readable; false when it did not or the
    // server is stopping.
    bool waitReadable(int socket) const {
        // Slices of 50 ms let the destructor's stop be noticed quickly instead of after the full
        // 30 s.
        for (int waited = 0; waited < 30000 && !stopping.load(); waited += 50) {
            pollfd entry{socket, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0) return true;
        }
        return false;
    }

    std::optional<Request> readRequest(int socket) const {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!waitReadable(socket)) return std::nullopt;
            const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        Request request;
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const auto firstSpace = requestLine.find(' ');
        const auto secondSpace = requestLine.find(' ', firstSpace + 1);
        request.method = requestLine.substr(0, firstSpace);
        // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so 6 characters from position 4 are
        // taken.
        request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        for (std::size_t start = lineEnd + 2; start < head.size();) {
            const std::size_t end = head.find("\r\n", start);
            if (end == std::string::npos || end == start) break;
            const std::string line = head.substr(start, end - start);
            if (const auto colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // tolower() is undefined for a negative char other than EOF, hence the cast.
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                request.headers[name] = value;
            }
            start = end + 2;
        }
        return request;
    }

    void serve(int socket) {
        const auto request = readRequest(socket);
        if (!request) return;
        {
            // Recorded before the reply goes out, so a test that has its answer finds the request
            // in requests(). The lock is released before the responder runs, which may therefore
            // call requests() itself.
            std::lock_guard lock(mutex);
            requests.push_back(*request);
        }
        const std::string reply = responder(*request);
        for (std::size_t sent = 0; sent < reply.size();) {
            // MSG_NOSIGNAL turns a client that hung up into an error here; SIGPIPE would by
            // default end the whole test program.
            const ssize_t n = ::send(socket, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(socket, SHUT_WR);
        // Let the client read to the end before the socket goes away, so the close is an
        // orderly end of the body rather than a reset.
        char drain[1024];
        // The next connection is not accepted until this client closes, stays silent for 30 s, or
        // the server stops.
        while (waitReadable(socket) && ::recv(socket, drain, sizeof drain, 0) > 0) {
        }
    }

    void run() {
        while (!stopping.load()) {
            if (!waitReadable(listener)) continue;
            const int socket = ::accept(listener, nullptr, nullptr);
            if (socket < 0) continue;
            serve(socket);
            ::close(socket);
        }
    }
};

// Names were lowered on reading, so "host" can be found where "Host" cannot.
std::optional<std::string> ScriptedHttpServer::Request::header(const std::string& lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

ScriptedHttpServer::ScriptedHttpServer(Responder responder) : state_(std::make_shared<State>()) {
    state_->responder = std::move(responder);
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state_->listener < 0) throw std::runtime_error("cannot open a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname() reads it back into
    // `address`.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(state_->listener, 16) != 0 ||
        ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(state_->listener);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    state_->port = ntohs(address.sin_port);
    // The thread starts last, when responder and listener are set, and holds its own reference to
    // the state.
    state_->thread = std::thread([state = state_] { state->run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    state_->stopping.store(true);
    // Joined before the listener is closed, or the thread could poll a descriptor number that is
    // already reused.
    state_->thread.join();
    ::close(state_->listener);
}

std::string ScriptedHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

int ScriptedHttpServer::port() const { return state_->port; }

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::string responseHead(const std::string& statusLine, const std::vector<std::string>& headerLines) {
    std::string head = "HTTP/1.1 " + statusLine + "\r\n";
    for (const std::string& line : headerLines) head += line + "\r\n";
    return head + "\r\n";
}

} // namespace tolvek::testing
