#include "platform/ml/ModelCache.h"
#include "platform/io/RegularFile.h"

#include "platform/ml/MLModelError.h"
#include "platform/ml/TensorLimit.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tolvek::ml {

namespace fs = std::filesystem;

namespace {

// Partials and entries younger than this are never removed: a writer locks its partial just
// after making it, and a process maps or loads an entry just after finding it.
constexpr std::chrono::seconds kGrace{60};

[[noreturn]] void cacheFailure(const std::string& message) { throw MLModelError(MLModelError::Code::io, message); }

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) return found->pw_dir;
    cacheFailure("the model cache has no home: HOME is not set and the user has no home folder");
}

fs::path cacheLocation() {
    if (const char* named = std::getenv("TOLVEK_ML_CACHE"); named && *named) return named;
    // An XDG base folder must be absolute; a relative one is ignored.
    const fs::path base = [] {
        if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg);
        return homeFolder() / ".cache";
    }();
    // Beside the build's kept outputs (tolvek/generated), never among them.
    return base / "tolvek" / "ml";
}

// Makes every missing folder of `folder` with mode 0700.
void makeFolders(const fs::path& folder) {
    fs::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            cacheFailure("cannot create the model cache " + folder.string() + ": " + std::strerror(errno));
    }
}

std::chrono::system_clock::time_point modified(const struct stat& info) {
    return std::chrono::system_clock::time_point(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

bool young(const struct stat& info) { return std::chrono::system_clock::now() - modified(info) < kGrace; }

// Whether a partial's writer is gone: nobody holds its lock.
bool abandoned(const fs::path& partial) {
    const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The bytes of the regular files of an entry (itself or below it).
std::uint64_t entryBytes(const fs::path& entry, const struct stat& info) {
    if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat inner {};
        if (::lstat(it->path().c_str(), &inner) == 0 && S_ISREG(inner.st_mode)) bytes += static_cast<std::uint64_t>(inner.st_size);
    }
    return bytes;
}

} // namespace

std::uint64_t modelCacheLimitBytes() { return byteLimitFromEnvironment("TOLVEK_ML_CACHE_BYTES", std::uint64_t{4} << 30); }

fs::path modelCacheFolder() {
    const fs::path folder = cacheLocation();
    makeFolders(folder);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        cacheFailure("cannot examine the model cache " + folder.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) cacheFailure("the model cache " + folder.string() + " is not a folder");
    if (info.st_uid != ::geteuid()) cacheFailure("the model cache " + folder.string() + " belongs to another user");
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        cacheFailure("cannot restrict the model cache " + folder.string() + ": " + std::strerror(errno));

    static std::mutex mutex;
    static std::set<fs::path> tidied;
    bool first = false;
    {
        std::lock_guard lock(mutex);
        first = tidied.insert(folder).second;
    }
    if (first) trimModelCache(folder);
    return folder;
}

void trimModelCache(const fs::path& folder) {
    struct Entry {
        fs::path path;
        std::uint64_t bytes;
        struct stat info;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) continue;
        std::error_code removal;
        if (name.find(".partial-") != std::string::npos) {
            if (!young(info) && abandoned(path)) fs::remove_all(path, removal);
            continue;
        }
        const bool bundle = S_ISDIR(info.st_mode) && name.ends_with(".mlmodelc");
        const bool panels = S_ISREG(info.st_mode) && name.ends_with(".panels");
        if (!bundle && !panels) continue;
        const std::uint64_t bytes = entryBytes(path, info);
        entries.push_back({path, bytes, info});
        total += bytes;
    }
    const std::uint64_t limit = modelCacheLimitBytes();
    if (total <= limit) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return modified(a.info) < modified(b.info); });
    for (const Entry& entry : entries) {
        if (total <= limit || young(entry.info)) break;
        std::error_code removal;
        fs::remove_all(entry.path, removal);
        if (!removal) total -= entry.bytes;
    }
}

void touchModelCacheEntry(const fs::path& entry) { ::utimensat(AT_FDCWD, entry.c_str(), nullptr, AT_SYMLINK_NOFOLLOW); }

void lockPartial(int fd) { ::flock(fd, LOCK_EX | LOCK_NB); }

int openModelCacheFile(const fs::path& file, struct stat& info) {
    std::string reason;
    return io::openRegularFile(file.string(), reason, {.followLinks = false, .ownedByUser = true}, &info);
}

} // namespace tolvek::ml
