#include "app/startup/PrivateData.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tolvek::app::PrivateData {

namespace {

// Not through a link, unless `followLink`: what a link points at is not ours to change.
// Either way only what the user owns is changed, on the descriptor that was checked.
void narrow(const std::string& path, bool folder, bool followLink = false) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW) | (folder ? O_DIRECTORY : 0));
    if (fd < 0) {
        const int error = errno;
        // A link refused by O_NOFOLLOW is left alone, as above, without a word: a library
        // linked to another disk would otherwise be reported at every start.
        struct stat entry {};
        const bool link = !followLink && ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
        if (error != ENOENT && !link)
            std::fprintf(stderr, "tolvek: %s could not be made private: %s\n", path.c_str(), std::strerror(error));
        return;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_uid == ::getuid() && (status.st_mode & 077) != 0 &&
        ::fchmod(fd, status.st_mode & 0700) != 0)
        std::fprintf(stderr, "tolvek: %s could not be made private: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
}

} // namespace

void tighten(const std::string& appData) {
    if (g_mkdir_with_parents(appData.c_str(), 0700) != 0) return; // the lock step says why
    // The data folder may be a link to a folder elsewhere (another disk): that folder holds
    // the library, so it is made private when it is the user's own; one of another user's is
    // refused by the lock step.
    narrow(appData, true, true);
    for (const char* name : {"models", "webkit"}) {
        const std::string folder = appData + "/" + name;
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            std::fprintf(stderr, "tolvek: %s could not be made: %s\n", folder.c_str(), std::strerror(errno));
        narrow(folder, true);
    }
    for (const char* name : {"tolvek.db", "tolvek.db-journal", "tolvek.db-wal", "tolvek.db-shm"}) narrow(appData + "/" + name, false);
}

} // namespace tolvek::app::PrivateData
