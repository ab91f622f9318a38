#pragma once

// A program started by a test and kept running while the test talks to it: its standard
// output is read line by line with a deadline, standard input stays open until closed,
// and signals can be sent. Ended with SIGKILL if it is still running at destruction.

#include "tests/support/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvek::testing {

class ChildProcess {
public:
    enum class Input { pipe, devNull };

    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::optional<std::string>>& environment = {}, Input input = Input::pipe) {
        ExecVectors vectors(program, arguments, environment);
        int in[2] = {-1, -1}, out[2];
        if ((input == Input::pipe && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int source = input == Input::pipe ? in[0] : open("/dev/null", O_RDONLY);
            dup2(source, 0);
            dup2(out[1], 1);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(program.c_str(), vectors.argv(), vectors.envp());
            _exit(127);
        }
        if (input == Input::pipe) {
            close(in[0]);
            stdin_ = in[1];
        }
        close(out[1]);
        stdout_ = out[0];
    }

    ~ChildProcess() {
        closeInput();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    void write(const std::string& text) {
        if (stdin_ < 0 || ::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("cannot write to the child");
        }
    }

    void closeInput() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }

    void signal(int signo) { kill(pid_, signo); }

    // Stops reading: the child's next write fails.
    void closeOutput() {
        if (stdout_ >= 0) close(stdout_);
        stdout_ = -1;
    }

    // The next output line; none when none arrives within `seconds` or the output ends.
    std::optional<std::string> readLine(double seconds) {
        const double deadline = now() + seconds;
        for (;;) {
            auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            double left = deadline - now();
            if (left <= 0 || stdout_ < 0) return std::nullopt;
            pollfd fd{stdout_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) {
                close(stdout_);
                stdout_ = -1;
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The exit status once the child has ended within `seconds`; none while it runs.
    std::optional<int> exitStatus(double seconds) {
        const double deadline = now() + seconds;
        for (;;) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (now() >= deadline) return std::nullopt;
            timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
    }

private:
    static double now() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec + ts.tv_nsec * 1e-9;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

} // namespace tolvek::testing
