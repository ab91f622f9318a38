#include "engine/EngineMain.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

using tolvek::engine::readEmbeddingRequestLine;

namespace {

// The reader looks into a pipe, reads a file ahead and seeks back, and reads anything else a
// byte at a time: each case runs over all three.
enum class Kind { pipe, file, socket };
const Kind kKinds[] = {Kind::pipe, Kind::file, Kind::socket};

const char* name(Kind kind) {
    switch (kind) {
    case Kind::pipe: return "pipe";
    case Kind::file: return "file";
    case Kind::socket: return "socket";
    }
    return "?";
}

// A descriptor of `kind` holding `text`, then its end.
struct Filled {
    int fd = -1;
    Filled(Kind kind, const std::string& text) {
        int fds[2] = {-1, -1};
        if (kind == Kind::file) {
            FILE* file = std::tmpfile();
            EXPECT_NE(file, nullptr);
            fd = ::dup(fileno(file));
            std::fclose(file);
            EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
            return;
        }
        if (kind == Kind::pipe) EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        else EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        fd = fds[0];
        // A writer of its own: a pipe holds 64 KiB before its writer waits.
        std::thread([writeEnd = fds[1], text] {
            for (std::size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(writeEnd, text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += std::size_t(n);
            }
            ::close(writeEnd);
        }).detach();
    }
    ~Filled() { ::close(fd); }
    std::string rest() const {
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
};

std::string failure(int fd, std::size_t limit = tolvek::engine::maxEmbeddingRequestBytes) {
    try {
        readEmbeddingRequestLine(fd, limit);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

} // namespace

TEST(EmbeddingRequestLine, ReadsTheFirstLineAndLeavesTheRestUnread) {
    const std::string longLine = "{\"segments\":[\"" + std::string(200000, 'x') + "\"]}\n";
    const std::pair<std::string, std::string> cases[] = {
        {"{\"segments\":[]}\n", "{\"second\":1}\n"},
        {longLine, "{\"second\":1}\n"}, // longer than one look into the pipe
        {"{\"segments\":[]}\n", std::string(100000, 'y')},
        {"\n", "after an empty line\n"},
    };
    for (Kind kind : kKinds)
        for (const auto& [line, rest] : cases) {
            Filled source(kind, line + rest);
            EXPECT_EQ(readEmbeddingRequestLine(source.fd), line) << name(kind);
            EXPECT_EQ(source.rest(), rest) << name(kind);
        }
}

TEST(EmbeddingRequestLine, LineWithoutLineFeedEndsAtTheEndOfInput) {
    for (Kind kind : kKinds) {
        Filled source(kind, "{\"segments\":[]}");
        EXPECT_EQ(readEmbeddingRequestLine(source.fd), "{\"segments\":[]}") << name(kind);
    }
}

TEST(EmbeddingRequestLine, FailuresCarryTheFatalMessage) {
    for (Kind kind : kKinds) {
        Filled empty(kind, "");
        EXPECT_EQ(failure(empty.fd), "Could not read embedding request") << name(kind);
    }
    EXPECT_EQ(failure(-1), "Could not read embedding request: Bad file descriptor");
}

TEST(EmbeddingRequestLine, LineLongerThanTheCapFails) {
    const std::pair<std::string, bool> cases[] = {
        {"1234567\n", true},   // the cap, line feed included
        {"12345678", true},    // the cap, ended by the end of input
        {"12345678\n", false}, // one byte over
        {"123456789012", false},
    };
    for (Kind kind : kKinds)
        for (const auto& [input, accepted] : cases) {
            Filled source(kind, input);
            if (accepted) EXPECT_EQ(readEmbeddingRequestLine(source.fd, 8), input) << name(kind);
            else
                EXPECT_EQ(failure(source.fd, 8), "Could not read embedding request: request line exceeds 16 MiB")
                    << input << name(kind);
        }
}

// A parent that shares its own standard input with the engine may have switched the open
// pipe or socket to non-blocking mode: the reader waits for the request instead of failing
// with "Resource temporarily unavailable", and still takes the first line only.
TEST(EmbeddingRequestLine, WaitsOnANonBlockingInputUntilTheRequestComes) {
    for (Kind kind : {Kind::pipe, Kind::socket}) {
        int fds[2] = {-1, -1};
        if (kind == Kind::pipe) ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        else ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
        std::thread writer([writeEnd = fds[1]] {
            for (const std::string piece : {"{\"segments\":", "[]}\n{\"second\":1}\n"}) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                EXPECT_EQ(::write(writeEnd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            }
            ::close(writeEnd);
        });
        EXPECT_EQ(readEmbeddingRequestLine(fds[0]), "{\"segments\":[]}\n") << name(kind);
        writer.join();
        ::close(fds[0]);
    }
}
