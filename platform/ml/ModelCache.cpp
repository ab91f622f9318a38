#include "platform/ml/ModelCache.h"
#include "platform/io/RegularFile.h"

#include "platform/ml/BundleFormat.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/TensorLimit.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

bool sameTime(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool ownedHere(const struct stat& info) { return info.st_uid == ::geteuid(); }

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

enum class EntryKind { none, bundle, panels };

EntryKind kindOf(const std::string& name) {
    if (name.find(".partial-") != std::string::npos) return EntryKind::none;
    if (name.ends_with(".mlmodelc")) return EntryKind::bundle;
    if (name.ends_with(".panels")) return EntryKind::panels;
    return EntryKind::none;
}

// Whether the open bundle folder `folder` (status `info`) is this user's and holds a bundle's
// files, each a regular file of this user; links are not followed.
bool ownBundle(int folder, const struct stat& info) {
    if (!S_ISDIR(info.st_mode) || !ownedHere(info)) return false;
    const auto ownFile = [&](const char* name, bool required) {
        struct stat file {};
        if (::fstatat(folder, name, &file, AT_SYMLINK_NOFOLLOW) != 0) return !required && errno == ENOENT;
        return S_ISREG(file.st_mode) && ownedHere(file);
    };
    struct stat weights {};
    const bool hasWeights = ::fstatat(folder, "weights", &weights, AT_SYMLINK_NOFOLLOW) == 0;
    if (hasWeights && (!S_ISDIR(weights.st_mode) || !ownedHere(weights))) return false;
    return ownFile(bundle::kCoreDataFile, true) && ownFile(bundle::kProgramFile, true) && ownFile(bundle::kMetadataFile, true) &&
           (!hasWeights || ownFile(bundle::kWeightFile, false));
}

// Whether what stands at `path` (status `info`, not following a link) is an entry of its
// name's kind.
bool properEntry(const fs::path& path, const struct stat& info, EntryKind kind) {
    if (kind == EntryKind::panels) return S_ISREG(info.st_mode) && ownedHere(info);
    if (!S_ISDIR(info.st_mode)) return false;
    const io::FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    return folder && ::fstat(folder.get(), &opened) == 0 && sameFile(opened, info) && ownBundle(folder.get(), opened);
}

// A name for `entry` out of the way, one that no other process uses: a partial's, so that
// trimming removes what a killed process leaves under it.
bool moveAside(const fs::path& entry, fs::path& aside) {
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::uint64_t tag = (static_cast<std::uint64_t>(::getpid()) << 32) ^ (counter++ * 0x9E3779B97F4A7C15ull) ^
                                  static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".partial-%016llx", static_cast<unsigned long long>(tag));
        aside = entry;
        aside += suffix;
        if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// Moves whatever stands at `entry` out of the way and removes it (a link itself, never what
// it points to). False when it cannot be moved.
bool clearName(const fs::path& entry) {
    fs::path aside;
    if (!moveAside(entry, aside)) return false;
    std::error_code ignored;
    fs::remove_all(aside, ignored); // what cannot be removed now, a later trim removes
    return true;
}

// Removes an entry the trim chose from `seen`, its status when the folder was scanned, unless
// it was used since: looked at again under an exclusive lock (a process about to use a bundle
// holds a shared one), renamed out of the way, and looked at once more, as a packed file can
// be marked used through a descriptor opened before the rename. What was used goes back.
bool retire(const fs::path& entry, const struct stat& seen) {
    const io::FileDescriptor held(::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return false;
    struct stat now {};
    if (::fstat(held.get(), &now) != 0 || !sameFile(now, seen) || !sameTime(now, seen) || young(now)) return false;
    struct stat named {};
    if (::lstat(entry.c_str(), &named) != 0 || !sameFile(named, now)) return false;
    fs::path aside;
    if (!moveAside(entry, aside)) return false;
    if (::fstat(held.get(), &now) != 0 || !sameTime(now, seen)) {
        ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, entry.c_str(), RENAME_NOREPLACE);
        return false;
    }
    // Removed while still locked, so no other trim takes it for a killed writer's leftover.
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    return true;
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
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (name.find(".partial-") != std::string::npos) {
            std::error_code removal;
            if ((S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) && !young(info) && abandoned(path)) fs::remove_all(path, removal);
            continue;
        }
        const EntryKind kind = kindOf(name);
        if (kind == EntryKind::none) continue;
        if (!properEntry(path, info, kind)) {
            clearName(path);
            continue;
        }
        const std::uint64_t bytes = entryBytes(path, info);
        entries.push_back({path, bytes, info});
        total += bytes;
    }
    const std::uint64_t limit = modelCacheLimitBytes();
    if (total <= limit) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return modified(a.info) < modified(b.info); });
    for (const Entry& entry : entries) {
        if (total <= limit || young(entry.info)) break;
        if (retire(entry.path, entry.info)) total -= entry.bytes;
    }
}

bool lockPartial(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool useModelCacheBundle(const fs::path& bundle) {
    io::FileDescriptor folder(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!folder) {
        // A link, a file, a named pipe, another user's folder: no bundle of this cache.
        struct stat there {};
        if (errno != ENOENT && ::lstat(bundle.c_str(), &there) == 0 && !(S_ISDIR(there.st_mode) && ownedHere(there)))
            clearName(bundle);
        return false;
    }
    // Shared: any number of processes use it at once; trimming waits for none of them and
    // leaves a bundle alone while one holds it.
    int locked;
    do {
        locked = ::flock(folder.get(), LOCK_SH);
    } while (locked != 0 && errno == EINTR);
    struct stat info {
    }, named{};
    if (::fstat(folder.get(), &info) != 0) return false;
    // Trimming may have moved it out of the way before the lock was ours.
    if (::lstat(bundle.c_str(), &named) != 0 || !sameFile(named, info)) return false;
    if (!ownBundle(folder.get(), info)) {
        clearName(bundle);
        return false;
    }
    ::futimens(folder.get(), nullptr); // used now: trimming keeps it longest
    return true;
}

bool placeModelCacheEntry(const fs::path& made, const fs::path& entry) {
    const EntryKind kind = kindOf(entry.filename().string());
    int error = 0;
    // Another process may clear or fill the name meanwhile: a few tries settle it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::rename(made.c_str(), entry.c_str()) == 0) return true;
        error = errno;
        struct stat there {};
        if (::lstat(entry.c_str(), &there) != 0) continue;
        // Another process was first with the same bundle.
        if (kind == EntryKind::bundle && properEntry(entry, there, kind)) return true;
        clearName(entry);
    }
    errno = error;
    return false;
}

int openModelCacheFile(const fs::path& file, struct stat& info) {
    std::string reason;
    return io::openRegularFile(file.string(), reason, {.followLinks = false, .ownedByUser = true}, &info);
}

} // namespace tolvek::ml
