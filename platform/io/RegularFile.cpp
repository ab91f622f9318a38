#include "platform/io/RegularFile.h"

#include "platform/io/FileKind.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

namespace tolvek::io {

namespace {

std::string whatStandsThere(mode_t mode) { return fileKind(mode) + ", not a file"; }

// Why an open failed, in the words of what stands at the path when the system's text would
// mislead: opening a socket fails with "No such device or address", and a refused link with
// "Too many levels of symbolic links" although there is one link.
std::string openFailure(const std::string& path, int error, bool followLinks) {
    if (error == ENXIO || error == ELOOP || error == EOPNOTSUPP) {
        struct stat there {};
        if (::lstat(path.c_str(), &there) == 0) {
            if (S_ISLNK(there.st_mode) && !followLinks) return whatStandsThere(there.st_mode);
            if (S_ISSOCK(there.st_mode)) return whatStandsThere(there.st_mode);
        }
    }
    return std::strerror(error);
}

} // namespace

int openRegularFile(const std::string& path, std::string& reason, const RegularFileOptions& options, struct stat* info) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!options.followLinks) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    const auto refuse = [&](int error, std::string why) {
        if (fd >= 0) ::close(fd);
        reason = std::move(why);
        errno = error;
        return -1;
    };
    if (fd < 0) {
        const int error = errno;
        std::string why = openFailure(path, error, options.followLinks);
        const bool wasLink = why == whatStandsThere(S_IFLNK);
        const bool wasSocket = why == whatStandsThere(S_IFSOCK);
        return refuse(wasLink ? ELOOP : wasSocket ? EINVAL : error, std::move(why));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) return refuse(errno, std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return refuse(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, whatStandsThere(status.st_mode));
    if (options.ownedByUser && status.st_uid != ::geteuid()) return refuse(EPERM, "a file of another user");
    // Reads of a regular file never wait anyway; clearing the flag keeps the descriptor
    // ordinary for whoever it is handed to.
    const int current = ::fcntl(fd, F_GETFL);
    if (current >= 0) ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
    if (info) *info = status;
    return fd;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool FileDescriptor::close() { return ::close(release()) == 0; }

} // namespace tolvek::io
