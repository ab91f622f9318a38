#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::testing {

struct ProcessResult {
    int exitCode = -1; // -1 when ended by a signal
    int signal = 0;    // the signal that ended it, else 0
    std::string out;
    std::string err;
    std::vector<std::string> outLines() const;
};

struct RunOptions {
    std::string input;                                             // written to standard input, then closed
    std::map<std::string, std::optional<std::string>> environment; // set (value) or unset (nullopt)
    std::string workingDirectory;
    double timeoutSeconds = 60; // then SIGKILL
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
