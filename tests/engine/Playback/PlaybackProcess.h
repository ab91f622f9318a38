/*
 * Runs the real program as a child process and lets a test talk to it in lines of JSON. Requests
 * are written to its standard input; its output is gathered in a buffer, split at line ends and
 * parsed one event at a time. The calls that search for an event or drain the output are loops
 * over that single read, so each parsed event is also kept in arrival order for later checks. The
 * exit status is collected once and remembered, which also tells the destructor whether the child
 * still has to be killed.
 */
#pragma once

#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvek::engine::testing {

// tolvek-core playback with pipes on both ends, for a conversation line by line. The
// program gets this process's environment with `environment` laid over it.
class PlaybackProcess {
public:
    PlaybackProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) {
        int in[2], out[2];
        // The flag closes the original pipe ends when the child starts the program, while the
        // copies made by dup2 stay open. Otherwise the child would hold the write end of its own
        // input and never see it end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        tolvek::testing::EnvironmentChanges changes(environment.begin(), environment.end());
        std::vector<std::string> args{"playback"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        // The argument and environment arrays are built before the fork, leaving the child only
        // simple system calls to make before it becomes the program.
        tolvek::testing::ExecVectors vectors(tolvek::testing::binaryPath("tolvek-core"), args, changes);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(vectors.argv()[0], vectors.argv(), vectors.envp());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }

    ~PlaybackProcess() {
        // Once the child has been waited for, its number may belong to another process, so the
        // kill is sent only while no status has been collected.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        closeInput();
        ::close(output_);
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        // -1 marks the input as closed, so the destructor does not close the same descriptor
        // number again.
        input_ = -1;
    }
    void signal(int signo) { ::kill(pid_, signo); }

    // The next line within `seconds`, parsed; null at the end of output or on time-out.
    nlohmann::json next(double seconds = 5) {
        // One deadline covers the whole call, so output arriving in small pieces does not extend
        // it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                // One read may bring several lines or part of one; what follows the line end stays
                // for the next call.
                buffer_.erase(0, lf + 1);
                lines.push_back(nlohmann::json::parse(line));
                return lines.back();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nlohmann::json();
            pollfd p{output_, POLLIN, 0};
            // A time-out or an interrupted poll goes round again, and the check of the remaining
            // time ends the loop.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return nlohmann::json();
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads until an event of this name (and id, when given) arrives.
    nlohmann::json until(const std::string& event, std::optional<int> id = std::nullopt) {
        // Events passed over remain in the list of lines. Each read gets its own 5 s, so the total
        // wait can be longer while events keep coming.
        for (nlohmann::json e = next(); !e.is_null(); e = next()) {
            if (e["event"] == event && (!id || e.value("id", -1) == *id)) return e;
        }
        return nlohmann::json();
    }
    // Everything up to the end of output, then the exit status.
    int finish() {
        // The child must already have a reason to end, such as a quit or a closed input, because
        // the wait that follows has no time limit.
        while (!next().is_null()) {
        }
        return wait();
    }

    std::vector<nlohmann::json> lines;

private:
    int wait() {
        if (!status_) {
            int raw = 0;
            ::waitpid(pid_, &raw, 0);
            // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return *status_;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

} // namespace tolvek::engine::testing
