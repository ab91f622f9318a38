/*
 * Makes a folder whose disk can be filled and freed again, by one of two means settled in the
 * constructor. On a tmpfs, fill() writes a filler file until nothing fits and free() deletes it;
 * otherwise fill() lowers the writer's soft file size limit and free() raises it to the hard one.
 * limitedPid_ tells the destructor whose limit to lift.
 */
#include "tests/support/SmallDisk.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tolvek::testing {

namespace {

constexpr const char* kFiller = ".filler";
constexpr const char* kSize = "16m";

std::string temporaryRoot() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Mounts a tmpfs at `folder`, in a private mount namespace when the process may have one.
bool mountTmpfs(const std::string& folder) {
    if (geteuid() != 0) return false;
    // Being static, this runs once per process, so later disks share the first one's namespace.
    // MS_PRIVATE keeps mounts made in it from spreading back to the system's.
    static const bool ownNamespace = [] {
        if (unshare(CLONE_NEWNS) != 0) return false;
        return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    (void)ownNamespace;
    const std::string options = std::string("size=") + kSize + ",mode=0700";
    return mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

rlimit currentLimit(pid_t pid) {
    rlimit limit{};
    if (prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) throw std::runtime_error("cannot read the file size limit");
    return limit;
}

void setLimit(pid_t pid, rlim_t soft) {
    // Reading first keeps the hard limit as it is; an unprivileged process could not raise it
    // again.
    rlimit limit = currentLimit(pid);
    limit.rlim_cur = soft;
    if (prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) != 0) {
        throw std::runtime_error(std::string("cannot set the file size limit: ") + std::strerror(errno));
    }
}

} // namespace

SmallDisk::SmallDisk(std::optional<Kind> kind) {
    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/tolvek-disk-XXXXXX", temporaryRoot().c_str());
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a folder for the small disk");
    path_ = pattern;
    kind_ = kind.value_or(Kind::tmpfs);
    if (kind_ == Kind::tmpfs) {
        mounted_ = mountTmpfs(path_);
        if (!mounted_) {
            if (kind) throw std::runtime_error("cannot mount a tmpfs for the small disk");
            kind_ = Kind::fileSizeLimit;
        }
    }
    if (kind_ == Kind::fileSizeLimit) std::signal(SIGXFSZ, SIG_IGN);
}

SmallDisk::~SmallDisk() {
    try {
        // Lifting the limit throws when the limited process has already gone, and a destructor
        // must not let that out.
        free(limitedPid_);
    } catch (const std::exception&) {
    }
    // Comes before remove_all() because a mount point in use cannot be removed; MNT_DETACH works
    // even while files there are open.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void SmallDisk::fill(const std::vector<std::string>& growing, pid_t pid) {
    if (kind_ == Kind::tmpfs) {
        const int fd = ::open(file(kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create the filler file");
        static const std::string chunk(65536, 'x');
        // Large pieces first, then ever smaller ones, until not one byte more fits.
        for (std::size_t piece = chunk.size(); piece >= 1; piece /= 2) {
            // A piece that no longer fits whole ends this loop and is halved: 65536, 32768 and so
            // on down to 1, after which 1 / 2 = 0 ends the outer loop.
            while (::write(fd, chunk.data(), piece) == static_cast<ssize_t>(piece)) {
            }
        }
        ::close(fd);
    } else {
        rlim_t smallest = RLIM_INFINITY;
        for (const std::string& path : growing) {
            struct stat info {};
            // With files of 4096 and 9000 bytes the limit becomes 4096, so neither can grow. A
            // path that stat() cannot read is passed over.
            if (::stat(path.c_str(), &info) == 0) smallest = std::min<rlim_t>(smallest, static_cast<rlim_t>(info.st_size));
        }
        if (smallest == RLIM_INFINITY) throw std::runtime_error("no growing file to hold at its size");
        setLimit(pid, smallest);
        limitedPid_ = pid;
    }
    filled_ = true;
}

void SmallDisk::free(pid_t pid) {
    // Without this, a free() that follows no fill() would raise a soft limit that was not lowered
    // here.
    if (!filled_) return;
    filled_ = false;
    if (kind_ == Kind::tmpfs) {
        ::unlink(file(kFiller).c_str());
    } else {
        setLimit(pid, currentLimit(pid).rlim_max);
        limitedPid_ = 0;
    }
}

} // namespace tolvek::testing
