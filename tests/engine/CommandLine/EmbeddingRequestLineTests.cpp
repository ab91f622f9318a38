#include "engine/EngineMain.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using tolvek::engine::readEmbeddingRequestLine;

namespace {

// A pipe holding `text`, its write end closed.
struct FilledPipe {
    int fds[2] = {-1, -1};
    explicit FilledPipe(const std::string& text) {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fds[1]);
    }
    ~FilledPipe() { close(fds[0]); }
    std::string rest() const {
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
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
    FilledPipe pipe("{\"segments\":[]}\n{\"second\":1}\n");
    EXPECT_EQ(readEmbeddingRequestLine(pipe.fds[0]), "{\"segments\":[]}\n");
    EXPECT_EQ(pipe.rest(), "{\"second\":1}\n");
}

TEST(EmbeddingRequestLine, LineWithoutLineFeedEndsAtTheEndOfInput) {
    FilledPipe pipe("{\"segments\":[]}");
    EXPECT_EQ(readEmbeddingRequestLine(pipe.fds[0]), "{\"segments\":[]}");
}

TEST(EmbeddingRequestLine, FailuresCarryTheFatalMessage) {
    FilledPipe empty("");
    EXPECT_EQ(failure(empty.fds[0]), "Could not read embedding request");
    EXPECT_EQ(failure(-1), "Could not read embedding request: Bad file descriptor");
}

TEST(EmbeddingRequestLine, LineLongerThanTheCapFails) {
    const std::pair<std::string, bool> cases[] = {
        {"1234567\n", true},   // the cap, line feed included
        {"12345678", true},    // the cap, ended by the end of input
        {"12345678\n", false}, // one byte over
        {"123456789012", false},
    };
    for (const auto& [input, accepted] : cases) {
        FilledPipe pipe(input);
        if (accepted) EXPECT_EQ(readEmbeddingRequestLine(pipe.fds[0], 8), input);
        else EXPECT_EQ(failure(pipe.fds[0], 8), "Could not read embedding request: request line exceeds 16 MiB") << input;
    }
}
