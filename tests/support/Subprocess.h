#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::testing {

using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessResult {
    int exitCode = -1; // -1 when ended by a signal
    int signal = 0;    // the signal that ended it, else 0
    std::string out;
    std::string err;
    std::vector<std::string> outLines() const;
};

struct RunOptions {
    std::string input;              // written to standard input, then closed
    EnvironmentChanges environment; // set (value) or unset (nullopt)
    std::string workingDirectory;
    double timeoutSeconds = 60; // then SIGKILL
};

// This process's environment with `changes` applied: a key with a value set to it, one
// with none left out.
std::vector<std::string> environmentWith(const EnvironmentChanges& changes);

// A program's argument and environment vectors, built before a fork: the child of a process
// with threads may only call what is safe in a signal handler until it execs, and setenv or
// a string's allocation can wait forever on a lock another thread held at the fork.
class ExecVectors {
public:
    ExecVectors(const std::string& program, const std::vector<std::string>& arguments, const EnvironmentChanges& changes);
    char* const* argv() { return argv_.data(); }
    char* const* envp() { return envp_.data(); }

private:
    std::vector<std::string> arguments_, environment_;
    std::vector<char*> argv_, envp_;
};

// Runs a program with an argument vector (no shell), feeding `input` and collecting both
// output streams.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments, const RunOptions& options = {});

// build/bin/<name>
std::string binaryPath(const std::string& name);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace tolvek::testing
