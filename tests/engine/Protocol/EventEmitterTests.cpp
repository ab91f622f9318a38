#include "engine/Protocol/AuxiliaryEvents.h"
#include "engine/Protocol/EventEmitter.h"
#include "engine/Protocol/ErrorEvent.h"
#include "engine/Protocol/RecordingEvents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>
#include <vector>

using namespace tolvek::protocol;

namespace {

// A pipe whose read end is drained on a thread of its own until the write end closes.
class CapturedPipe {
public:
    CapturedPipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        reader_ = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<std::size_t>(n));
        });
    }
    ~CapturedPipe() {
        closeWriteEnd();
        if (reader_.joinable()) reader_.join();
        close(fds_[0]);
    }
    int writeEnd() const { return fds_[1]; }
    void closeWriteEnd() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }
    // Everything written, once the write end is closed.
    std::vector<std::string> lines() {
        closeWriteEnd();
        reader_.join();
        std::vector<std::string> result;
        std::istringstream in(text_);
        std::string line;
        while (std::getline(in, line)) result.push_back(line);
        EXPECT_TRUE(text_.empty() || text_.back() == '\n') << "the last line is cut short";
        return result;
    }

private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::string text_;
};

} // namespace

TEST(EventEmitter, WritesEachEventAsOneLine) {
    CapturedPipe pipe;
    EventEmitter emitter(pipe.writeEnd());
    emitter.emit(PausedEvent{});
    emitter.emit(ErrorEvent("path /a/b", false));
    EXPECT_EQ(pipe.lines(),
              (std::vector<std::string>{R"({"event":"paused"})", R"({"event":"error","fatal":false,"message":"path /a/b"})"}));
}

// An event that cannot be written is never dropped without a word: an error naming it and
// the cause stands in its place, and the next event is written as usual.
TEST(EventEmitter, AnEventThatCannotBeEncodedIsReportedInItsPlace) {
    CapturedPipe pipe;
    EventEmitter emitter(pipe.writeEnd());
    emitter.emit(LevelEvent{.micDbfs = NAN, .systemDbfs = -20});
    emitter.emit(InspectResult{.durationS = INFINITY});
    emitter.emit(LevelEvent{.micDbfs = -12.5, .systemDbfs = -160});
    EXPECT_EQ(
        pipe.lines(),
        (std::vector<std::string>{
            R"({"event":"error","fatal":false,"message":"could not write a \"level\" event: it holds a number that is not finite"})",
            R"({"event":"error","fatal":false,"message":"could not write an event: it holds a number that is not finite"})",
            R"({"event":"level","mic_dbfs":-12.5,"system_dbfs":-160})"}));
    EXPECT_FALSE(emitter.isBroken());
}

TEST(EventEmitter, LinesFromManyThreadsNeverInterleave) {
    constexpr int threads = 8;
    constexpr int linesPerThread = 400;
    CapturedPipe pipe;
    EventEmitter emitter(pipe.writeEnd());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < linesPerThread; ++i) {
                // Some lines are far longer than the pipe's atomic write size, so a write
                // may be split and only the lock keeps the line whole.
                std::string filler(i % 40 == 0 ? 70000 : i % 97, static_cast<char>('a' + t));
                emitter.emit(ScratchEntryEvent{.id = std::to_string(t) + ":" + std::to_string(i) + ":" + filler});
            }
        });
    }
    for (auto& w : workers) w.join();
    auto lines = pipe.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * linesPerThread));
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        nlohmann::json event = nlohmann::json::parse(line); // throws on a mixed line
        std::string id = event.at("id");
        int t = std::stoi(id.substr(0, id.find(':')));
        int i = std::stoi(id.substr(id.find(':') + 1));
        ASSERT_EQ(i, next[t]) << "lines of one thread out of order";
        ++next[t];
        EXPECT_EQ(id.find_first_not_of(static_cast<char>('a' + t), id.rfind(':') + 1), std::string::npos);
    }
}

// An output whose open pipe another holder switched to non-blocking mode says "try again"
// while its reader is behind: the emitter waits for room, as on a blocking pipe, and neither
// drops a line nor takes the reader for gone.
TEST(EventEmitter, WaitsForASlowReaderOfANonBlockingOutput) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    EventEmitter emitter(fds[1]);
    std::atomic<int> broken{0};
    emitter.setBrokenPipeCallback([&] { ++broken; });
    constexpr int count = 3000; // far more than the pipe holds
    std::thread writer([&] {
        for (int i = 0; i < count; ++i) emitter.emit(ScratchEntryEvent{.id = std::to_string(i) + std::string(100, 'x')});
        close(fds[1]);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // lets the pipe fill up
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    writer.join();
    close(fds[0]);
    std::istringstream in(text);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        ASSERT_EQ(nlohmann::json::parse(line).at("id"), std::to_string(lines) + std::string(100, 'x'));
    }
    EXPECT_EQ(lines, count);
    EXPECT_FALSE(emitter.isBroken());
    EXPECT_EQ(broken.load(), 0);
}

TEST(EventEmitter, ClosedReaderBreaksTheEmitterAndCallsTheCallbackOnce) {
    ::signal(SIGPIPE, SIG_IGN); // as the commands that install the callback do
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    EventEmitter emitter(fds[1]);

    std::atomic<int> first{0}, second{0};
    emitter.setBrokenPipeCallback([&] { ++first; });
    emitter.setBrokenPipeCallback([&] {
        ++second;
        emitter.emit(PausedEvent{}); // a callback may emit: dropped, and no deadlock
    });
    emitter.emit(PausedEvent{});
    EXPECT_TRUE(emitter.isBroken());
    emitter.emit(ResumedEvent{});
    emitter.emit(ErrorEvent("later", true));
    EXPECT_EQ(first.load(), 0) << "a replaced callback is never called";
    EXPECT_EQ(second.load(), 1);

    std::atomic<int> late{0};
    emitter.setBrokenPipeCallback([&] { ++late; });
    emitter.emit(PausedEvent{});
    EXPECT_EQ(late.load(), 0) << "a callback set after the break is never called";
    close(fds[1]);
}

TEST(EventEmitter, BreakFromConcurrentWritersCallsTheCallbackOnce) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EventEmitter emitter(fds[1]);
    std::atomic<int> calls{0};
    emitter.setBrokenPipeCallback([&] { ++calls; });
    std::vector<std::thread> workers;
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            while (!go) {
            }
            for (int i = 0; i < 200; ++i) emitter.emit(ScratchEntryEvent{.id = std::string(5000, 'x')});
        });
    close(fds[0]); // the reader goes away before anything is read
    go = true;
    for (auto& w : workers) w.join();
    EXPECT_TRUE(emitter.isBroken());
    EXPECT_EQ(calls.load(), 1);
    close(fds[1]);
}
