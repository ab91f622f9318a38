/*
 * Starts child programs for tests, collects what they print and how they end, and makes temporary
 * folders. runProcess() turns the caller's changes into ready argument and environment arrays,
 * forks, and then serves the child's three standard streams from one poll loop, so that a full
 * pipe on one does not hold up the others. Only when both output streams have ended does it reap
 * the child and fill in the exit code or signal. A TempDir's folder goes with the object, so it
 * must outlive the programs that use it.
 */
#include "tests/support/Subprocess.h"
#include "tests/support/BuildPaths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tolvek::testing {

std::vector<std::string> ProcessResult::outLines() const {
    std::vector<std::string> lines;
    // A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a",
    // "", "b".
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string binaryPath(const std::string& name) { return tolvek::testing::binaryDir() + "/bin/" + name; }

std::vector<std::string> environmentWith(const EnvironmentChanges& changes) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // A changed key is dropped here whether it is to be set or unset, so the loop below cannot
        // add it a second time.
        if (!changes.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [key, value] : changes) {
        if (value) entries.push_back(key + "=" + *value);
    }
    return entries;
}

ExecVectors::ExecVectors(const std::string& program, const std::vector<std::string>& arguments, const EnvironmentChanges& changes)
    : environment_(environmentWith(changes)) {
    arguments_.push_back(program);
    arguments_.insert(arguments_.end(), arguments.begin(), arguments.end());
    // The pointers are taken only once the vector is full: a later push_back could move the
    // strings and leave them dangling.
    for (std::string& a : arguments_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : environment_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
}

static double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments, const RunOptions& options) {
    // A test program run as one shard of several would pass its share on to a copy of
    // itself started to run one named test, which then finds none to run.
    EnvironmentChanges changes{
        {"GTEST_TOTAL_SHARDS", std::nullopt}, {"GTEST_SHARD_INDEX", std::nullopt}, {"GTEST_SHARD_STATUS_FILE", std::nullopt}};
    for (const auto& [key, value] : options.environment) changes[key] = value;
    ExecVectors vectors(program, arguments, changes);
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of the new program; the copies dup2 makes on 0, 1
    // and 2 do not inherit the flag and stay open.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(127);
        // A test runner may have blocked or ignored signals; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), vectors.argv(), vectors.envp());
        _exit(127);
    }
    // While the parent still held the write ends of the output pipes, its reads would never see
    // end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // With a blocking pipe, a large input could stop the parent in write() while the child waits
    // for its output to be read.
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    ProcessResult result;
    std::size_t written = 0;
    bool inOpen = true, outOpen = true, errOpen = true;
    if (options.input.empty()) {
        close(in[1]);
        inOpen = false;
    }
    double deadline = now() + options.timeoutSeconds;
    bool killed = false;
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outOpen) {
            outIdx = n;
            fds[n++] = {out[0], POLLIN, 0};
        }
        if (errOpen) {
            errIdx = n;
            fds[n++] = {err[0], POLLIN, 0};
        }
        if (inOpen) {
            inIdx = n;
            fds[n++] = {in[1], POLLOUT, 0};
        }
        int remaining = static_cast<int>((deadline - now()) * 1000);
        // Past the deadline the child is killed once, and the loop goes on in steps of up to a
        // second to collect what is still in the pipes.
        if (remaining <= 0) {
            if (!killed) kill(pid, SIGKILL);
            killed = true;
            remaining = 1000;
        }
        int r = poll(fds, n, remaining);
        if (r < 0 && errno == EINTR) continue;
        char buf[65536];
        auto drain = [&](int idx, int fd, std::string& target, bool& open) {
            // A hang-up still calls for a read, since output written before the child ended may be
            // waiting.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0) target.append(buf, k);
            else if (k == 0 || errno != EINTR) open = false;
        };
        drain(outIdx, out[0], result.out, outOpen);
        drain(errIdx, err[0], result.err, errOpen);
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t k = write(in[1], options.input.data() + written, options.input.size() - written);
            if (k > 0) written += k;
            // An error that will not pass counts as all input written, so the check below closes
            // the pipe.
            if (k < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
            if (written >= options.input.size()) {
                close(in[1]);
                inOpen = false;
            }
        }
    }
    if (inOpen) close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvek-test.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace tolvek::testing
