#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kelvane::testing {

// Redirects one of the process's descriptors (standard output or error) into a pipe for
// the lifetime of the object; `finish` restores it and returns what was written.
class StreamCapture {
public:
    explicit StreamCapture(int fd) : fd_(fd) {
        saved_ = ::dup(fd_);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        readEnd_ = ends[0];
        ::fcntl(readEnd_, F_SETFL, O_NONBLOCK);
        ::dup2(ends[1], fd_);
        ::close(ends[1]);
    }
    ~StreamCapture() { finish(); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string finish() {
        if (saved_ >= 0) {
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
        if (readEnd_ >= 0) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(readEnd_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
            ::close(readEnd_);
            readEnd_ = -1;
        }
        return text_;
    }

private:
    int fd_;
    int saved_ = -1;
    int readEnd_ = -1;
    std::string text_;
};

} // namespace kelvane::testing
