#include "platform/io/FileOutput.h"

#include <cerrno>
#include <unistd.h>

namespace tolvek::io {

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void writeToStandardError(std::string_view text) { writeAll(STDERR_FILENO, text.data(), text.size()); }

} // namespace tolvek::io
