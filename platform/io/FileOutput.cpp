/*
 * Turns single write calls into all-or-error output: the write loop retries after interruptions
 * and hands a full non-blocking descriptor to an untimed poll before trying again.
 */
#include "platform/io/FileOutput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tolvek::io {

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && wouldBlock(errno)) {
            if (!waitUntilReady(fd, POLLOUT)) return false;
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so the caller would otherwise report a stale
            // one.
            if (n == 0) errno = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool waitUntilReady(int fd, short events) {
    // The wait has no time limit: a reader that stays stalled holds the caller here.
    pollfd entry{fd, events, 0};
    for (;;) {
        if (::poll(&entry, 1, -1) >= 0) return true; // the retried call says what was found
        if (errno != EINTR) return false;
    }
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void writeToStandardError(std::string_view text) { writeAll(STDERR_FILENO, text.data(), text.size()); }

} // namespace tolvek::io
