#include "engine/Capture/TrackMover.h"

#include "platform/crypto/Sha256.h"
#include "platform/io/FileOutput.h"
#include "platform/io/Folders.h"
#include "platform/io/RegularFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>

namespace tolvek::engine::TrackMover {

namespace fs = std::filesystem;

namespace {

const char* const lockName = "lock";
const char* const destinationName = "destination";

// Everything a recorder ever puts into a scratch folder. A folder holding anything else
// is not ours, whatever root it was found under, and is never removed.
const std::set<std::string>& recorderNames() {
    static const std::set<std::string> names = {lockName, destinationName, "system.flac", "mic.flac"};
    return names;
}

std::string errorText(int error) { return std::generic_category().message(error); }

std::system_error systemError(int error, const std::string& what) { return std::system_error(error, std::generic_category(), what); }

using io::FileDescriptor;

ssize_t readSome(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// The lock file is never followed through a symbolic link: a planted link must not make
// us create or lock a file elsewhere.
int openLockFile(const fs::path& folder) {
    return ::open((folder / lockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool tryLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

std::uint64_t trackSize(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool holdsAudio(const fs::path& folder) {
    return std::any_of(trackNames().begin(), trackNames().end(),
                       [&](const std::string& track) { return trackSize(folder / track) != 0; });
}

bool fileExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool isFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The same folder, reached through any alias (symbolic links, bind mounts, "..").
bool sameFolder(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The root's sub-folders (hidden ones included) in ascending path order.
std::vector<fs::path> folders(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
    if (ec) return {};
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    std::erase_if(found, [](const fs::path& p) { return !isFolder(p); });
    return found;
}

// The destination a scratch folder remembers. Only an absolute path is trusted: a relative
// one would resolve against whatever folder `settle` happens to run in.
std::optional<fs::path> readDestination(const fs::path& folder) {
    std::string reason;
    FileDescriptor fd(io::openRegularFile((folder / destinationName).string(), reason));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = readSome(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return std::nullopt;
    return fs::path(text);
}

// Removes a scratch folder when every entry in it is one of `allowed`; anything else means
// the folder is not (only) ours and it stays. Entries are removed one by one and the folder
// last, so content that appears meanwhile keeps the folder too. Errors are ignored.
void removeScratchFolder(const fs::path& folder, const std::set<std::string>& allowed) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!allowed.contains(it->path().filename().string())) return;
        entries.push_back(it->path());
    }
    if (ec) return;
    for (const auto& entry : entries) ::unlink(entry.c_str());
    ::rmdir(folder.c_str());
}

// Copies `source` into a new file `copy` (which must not exist) and flushes it to disk, so
// that the scratch track is only removed once its copy would survive a power loss.
std::optional<std::string> copyFile(const fs::path& source, const fs::path& copy) {
    // Only a regular file is a track: a named pipe in its place is never waited on.
    std::string reason;
    FileDescriptor in(io::openRegularFile(source.string(), reason));
    if (in.get() < 0) return "cannot open " + source.string() + ": " + reason;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return "cannot read " + source.string() + ": " + errorText(errno);
    FileDescriptor out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (out.get() < 0) return "cannot create " + copy.string() + ": " + errorText(errno);
    auto buffer = std::make_unique<char[]>(chunkBytes);
    for (ssize_t n; (n = readSome(in.get(), buffer.get(), chunkBytes)) != 0;) {
        if (n < 0) return "cannot read " + source.string() + ": " + errorText(errno);
        if (!io::writeAll(out.get(), buffer.get(), static_cast<std::size_t>(n)))
            return "cannot write " + copy.string() + ": " + errorText(errno);
    }
    if (::fsync(out.get()) != 0 || !out.close()) return "cannot write " + copy.string() + ": " + errorText(errno);
    return std::nullopt;
}

crypto::Sha256Digest digest(const fs::path& file, const ReadChunk& readChunk) {
    std::string reason;
    FileDescriptor fd(io::openRegularFile(file.string(), reason));
    if (fd.get() < 0) throw systemError(errno, "cannot open " + file.string());
    crypto::Sha256 hash;
    if (readChunk) {
        for (;;) {
            auto chunk = readChunk(file, fd.get(), chunkBytes);
            if (!chunk || chunk->empty()) break;
            hash.update(*chunk);
        }
    } else {
        auto buffer = std::make_unique<char[]>(chunkBytes);
        for (ssize_t n; (n = readSome(fd.get(), buffer.get(), chunkBytes)) != 0;) {
            if (n < 0) throw systemError(errno, "cannot read " + file.string());
            hash.update(buffer.get(), static_cast<std::size_t>(n));
        }
    }
    return hash.finalize();
}

std::optional<std::string> verify(const fs::path& source, const fs::path& copy, const ReadChunk& readChunk) {
    std::uint64_t expected = trackSize(source), actual = trackSize(copy);
    if (actual != expected) return "copy has " + std::to_string(actual) + " bytes, expected " + std::to_string(expected);
    crypto::Sha256Digest original, copied;
    try {
        original = digest(source, readChunk);
        copied = digest(copy, readChunk);
    } catch (const std::exception& e) {
        return std::string("could not read the copy back: ") + e.what();
    }
    if (original != copied) return "copy differs from the recorded file";
    return std::nullopt;
}

std::optional<std::string> copyAttempt(const fs::path& source, const fs::path& destination, const fs::path& part,
                                       const AfterCopy& afterCopy, const ReadChunk& readChunk) {
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0 && ::unlink(part.c_str()) != 0) return "copy failed: " + errorText(errno);
    if (auto failure = copyFile(source, part)) return "copy failed: " + *failure;
    if (afterCopy) afterCopy(part);
    if (auto failure = verify(source, part, readChunk)) return failure;
    if (::rename(part.c_str(), destination.c_str()) != 0) return "could not move the copy into place: errno " + std::to_string(errno);
    // Make the rename itself durable before the caller deletes the scratch track.
    FileDescriptor folder(::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return std::nullopt;
}

} // namespace

std::vector<fs::path> createScratchFolder(const fs::path& folder) { return io::createFolders(folder, 0700); }

void removeRecorderFiles(const fs::path& folder) {
    for (const char* name : {lockName, destinationName}) ::unlink((folder / name).c_str());
}

std::optional<int> acquireLock(const fs::path& folder) {
    int fd = openLockFile(folder);
    if (fd < 0) return std::nullopt;
    if (!tryLock(fd)) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

void writeDestination(const fs::path& meeting, const fs::path& folder) {
    const std::string text = fs::absolute(meeting).string();
    const fs::path file = folder / destinationName;
    FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0 || !io::writeAll(fd.get(), text.data(), text.size()) || !fd.close())
        throw systemError(errno, "cannot write " + file.string());
}

bool holdsTrackFiles(const fs::path& folder) {
    return std::any_of(trackNames().begin(), trackNames().end(), [&](const std::string& track) {
        std::error_code ec;
        // Whatever sits at the name, even a dangling link, keeps a new track from being made.
        return fs::exists(fs::symlink_status(folder / track, ec));
    });
}

std::vector<Entry> list(const fs::path& scratchRoot) {
    std::vector<Entry> entries;
    for (const auto& folder : folders(scratchRoot)) {
        Entry entry;
        int fd = openLockFile(folder);
        entry.locked = fd < 0 || !tryLock(fd);
        if (fd >= 0) ::close(fd); // also gives up the lock this probe took
        entry.id = folder.filename().string();
        entry.holdsAudio = holdsAudio(folder);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<Result> settleAll(const fs::path& scratchRoot, const std::map<std::string, fs::path>& destinations,
                              const std::optional<std::string>& only, const AfterCopy& afterCopy) {
    std::vector<Result> results;
    for (const auto& folder : folders(scratchRoot)) {
        const std::string id = folder.filename().string();
        if (only && *only != id) continue;
        auto lock = acquireLock(folder);
        if (!lock) {
            results.push_back(Result{folder, {}, {}, true});
            continue;
        }
        FileDescriptor held(*lock);
        std::optional<fs::path> destination;
        if (auto given = destinations.find(id); given != destinations.end()) destination = given->second;
        else destination = readDestination(folder);

        if (destination) {
            results.push_back(settle(folder, *destination, afterCopy, {}));
            continue;
        }
        Result result{folder, {}, {}, false};
        if (holdsAudio(folder)) result.failures.push_back("no destination known, audio kept in " + folder.string());
        else removeScratchFolder(folder, recorderNames());
        results.push_back(std::move(result));
    }
    return results;
}

Result settle(const fs::path& scratch, const fs::path& meeting, const AfterCopy& afterCopy, const ReadChunk& readChunk) {
    Result result{scratch, {}, {}, false};
    std::vector<std::string> present;
    for (const auto& track : trackNames())
        if (fileExists(scratch / track)) present.push_back(track);

    const bool meetingPresent = isFolder(meeting);
    if (!meetingPresent) {
        bool audio =
            std::any_of(present.begin(), present.end(), [&](const std::string& track) { return trackSize(scratch / track) != 0; });
        if (audio) {
            result.failures.push_back("meeting folder is missing, audio kept in " + scratch.string());
            return result;
        }
    } else if (sameFolder(scratch, meeting)) {
        // Copying a track onto itself and then deleting "the scratch copy" would delete the
        // only copy: leave everything as it is.
        for (const auto& track : present)
            result.failures.push_back(track + ": scratch folder is the meeting folder, audio kept in " + scratch.string());
        return result;
    }

    for (const auto& track : present) {
        if (!meetingPresent) {
            ::unlink((scratch / track).c_str()); // empty, nothing to keep
            continue;
        }
        if (auto failure = copyVerified(scratch / track, meeting / track, afterCopy, readChunk)) {
            result.failures.push_back(track + ": " + *failure + ", audio kept in " + scratch.string());
            continue;
        }
        ::unlink((scratch / track).c_str());
        result.moved.push_back(track);
    }
    if (!result.failures.empty()) return result;

    ::unlink((scratch / destinationName).c_str());
    removeScratchFolder(scratch, {lockName});
    return result;
}

std::optional<std::string> copyVerified(const fs::path& source, const fs::path& destination, const AfterCopy& afterCopy,
                                        const ReadChunk& readChunk) {
    const fs::path part = destination.parent_path() / ("." + destination.filename().string() + ".part");
    std::optional<std::string> failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        failure = copyAttempt(source, destination, part, afterCopy, readChunk);
        if (!failure) break;
    }
    ::unlink(part.c_str());
    return failure;
}

} // namespace tolvek::engine::TrackMover
