#include "engine/Protocol/CommandReader.h"
#include "engine/Protocol/LineReader.h"

#include "platform/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace tolvek::protocol;

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        closeWrite();
        close(fds[0]);
    }
    void write(const std::string& text) { ASSERT_EQ(::write(fds[1], text.data(), text.size()), (ssize_t)text.size()); }
    void closeWrite() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
};

} // namespace

TEST(LineReader, SplitsOnLineFeedsAndDropsCarriageReturns) {
    Pipe pipe;
    pipe.write("first\r\n\nsecond\nbad \xC3\x28 byte\nlast without feed");
    pipe.closeWrite();
    LineReader reader(pipe.fds[0]);
    std::vector<std::string> lines;
    while (auto line = reader.readLine()) lines.push_back(*line);
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "second", "bad \xEF\xBF\xBD( byte", "last without feed"}));
}

// Text saved "with signature" (Notepad, PowerShell's UTF-8 encoding) opens with a byte order
// mark: it is no part of the first line, which is "stop" whether it comes in one read or
// byte by byte. A mark further on is text like any other.
TEST(LineReader, DropsAByteOrderMarkThatOpensTheInputOnly) {
    const std::string mark = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"before the first line", mark + "stop\r\n" + mark + "pause\n", {"stop", mark + "pause"}},
        {"before a first line without a line feed", mark + "stop", {"stop"}},
        {"alone", mark, {""}},
        {"only on the first line", "stop\n" + mark + "pause\n", {"stop", mark + "pause"}},
        {"after a blank first line", "\n" + mark + "stop\n", {"", mark + "stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {c.input.size(), std::size_t{1}}) {
            Pipe pipe;
            std::thread writer([&] {
                for (std::size_t at = 0; at < c.input.size(); at += piece) pipe.write(c.input.substr(at, piece));
                pipe.closeWrite();
            });
            LineReader reader(pipe.fds[0]);
            std::vector<std::string> lines;
            while (auto line = reader.readLine()) lines.push_back(*line);
            writer.join();
            EXPECT_EQ(lines, c.lines) << "in pieces of " << piece;
        }
    }
}

// A parent that shares its own standard input with the engine may have switched the open
// pipe to non-blocking mode: a read that finds nothing yet is no end of input, and the
// lines written later are still read.
TEST(LineReader, WaitsOnANonBlockingInputUntilItsLinesCome) {
    Pipe pipe;
    ASSERT_EQ(fcntl(pipe.fds[0], F_SETFL, fcntl(pipe.fds[0], F_GETFL) | O_NONBLOCK), 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pipe.write("first\nsec");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pipe.write("ond\n");
        pipe.closeWrite();
    });
    LineReader reader(pipe.fds[0]);
    std::vector<std::string> lines;
    while (auto line = reader.readLine()) lines.push_back(*line);
    writer.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

TEST(LineReader, EmptyInputHasNoLine) {
    Pipe pipe;
    pipe.closeWrite();
    LineReader reader(pipe.fds[0]);
    EXPECT_FALSE(reader.readLine());
    EXPECT_FALSE(reader.readLine());
}

TEST(LineReader, SkipsLinesLongerThanItsLimitAndReportsEachOnce) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
        int overlong;
    };
    const std::string limit(100, 'a');
    const Case cases[] = {
        {"exactly the limit, with either line end", limit + "\n" + limit + "\r\nnext", {limit, limit, "next"}, 0},
        {"one byte over", limit + "b\nnext\n", {"next"}, 1},
        {"over with a carriage return", limit + "b\r\nnext\n", {"next"}, 1},
        {"far over, split across reads", std::string(20000, 'c') + "\nnext\n" + std::string(300, 'd') + "\n", {"next"}, 2},
        {"over at the end without a line feed", "first\n" + std::string(101, 'e'), {"first"}, 1},
        {"the limit at the end without a line feed", "first\n" + limit, {"first", limit}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        int overlong = 0;
        LineReader reader(pipe.fds[0], 100, [&] { ++overlong; });
        // Fed in small pieces from another thread, as a pipe delivers them.
        std::thread writer([&] {
            for (std::size_t at = 0; at < c.input.size(); at += 7) pipe.write(c.input.substr(at, 7));
            pipe.closeWrite();
        });
        std::vector<std::string> lines;
        while (auto line = reader.readLine()) lines.push_back(*line);
        writer.join();
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(overlong, c.overlong);
    }
}

TEST(CommandReader, DeliversCommandsAndUnknownLinesInInputOrder) {
    Pipe pipe;
    std::mutex mutex;
    std::vector<std::string> seen;
    tolvek::dispatch::Semaphore finished;
    auto record = [&](std::string what) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(what));
    };
    {
        CommandReader reader(
            [&](const Command& command) {
                switch (command.kind) {
                case Command::Kind::switchInput: record("switch " + command.uid); break;
                case Command::Kind::pause: record("pause"); break;
                case Command::Kind::resume: record("resume"); break;
                case Command::Kind::stop:
                    record("stop");
                    finished.signal();
                    break;
                }
            },
            [&](const std::string& line) { record("unknown [" + line + "]"); }, pipe.fds[0]);
        reader.start();
    }                                               // the thread outlives the reader object
    pipe.write("\xEF\xBB\xBFPAUSE\r\n   \n\t\r\n"); // as a file saved with a byte order mark begins
    pipe.write(" hello  world \nswitch-input  Mic A \r\nresume\n");
    pipe.write("stop"); // the last line has no line feed
    pipe.closeWrite();
    ASSERT_TRUE(finished.wait(10.0));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"pause", "unknown [hello  world]", "switch Mic A", "resume", "stop"}));
}
