#include "platform/io/RegularFile.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek::io {

namespace {

const char* whatStandsThere(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder, not a file";
    if (S_ISFIFO(mode)) return "a named pipe, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a file";
    if (S_ISSOCK(mode)) return "a socket, not a file";
    return "not a regular file";
}

} // namespace

int openRegularFile(const std::string& path, std::string& reason) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    const auto refuse = [&](int error, std::string why) {
        if (fd >= 0) ::close(fd);
        reason = std::move(why);
        errno = error;
        return -1;
    };
    if (fd < 0) return refuse(errno, std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) return refuse(errno, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return refuse(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, whatStandsThere(info.st_mode));
    // Reads of a regular file never wait anyway; clearing the flag keeps the descriptor
    // ordinary for whoever it is handed to.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

} // namespace tolvek::io
