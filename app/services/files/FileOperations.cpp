/*
 * Does the file work for the pages with direct POSIX calls, and describes files and folders as
 * JSON. Failures mostly pass through one helper that throws a message beginning with the errno
 * name; replaceWhole throws std::system_error instead, which keeps the code. Recursive removal
 * works from open folder descriptors and not from path texts, so a folder renamed or swapped
 * meanwhile does not redirect it. Replacing a file whole goes through a temporary file beside it,
 * while writeText changes the file in place.
 */
#include "app/services/files/FileOperations.h"

#include "platform/text/Utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <glib.h>

#include <stdexcept>
#include <system_error>

namespace tolvek::app::FileOperations {

using nlohmann::json;

namespace {

// What the pages write is the user's library (notes, transcripts, logs, settings they
// export): readable by the user alone, as the recorded audio is.
constexpr mode_t privateFile = 0600;
// A folder also needs the execute bit, without which its owner could not reach the files in it.
constexpr mode_t privateFolder = 0700;

// Takes the errno as a value, because the calls made while building the message could change it. A
// missing file reads "ENOENT: No such file or directory, open '/a'"; a number without a name is
// shown as EIO.
[[noreturn]] void fail(int error, const char* operation, const std::string& path) {
    const char* name = strerrorname_np(error);
    throw std::runtime_error(std::string(name ? name : "EIO") + ": " + std::strerror(error) + ", " + operation + " '" + path + "'");
}

json info(const struct stat& status) {
    // Milliseconds since the epoch with the fraction kept: 1 s and 500000000 ns give 1500.0.
    double mtime = static_cast<double>(status.st_mtim.tv_sec) * 1000.0 + static_cast<double>(status.st_mtim.tv_nsec) / 1e6;
    return {{"size", static_cast<int64_t>(status.st_size)},
            {"mtime", mtime},
            {"isFile", S_ISREG(status.st_mode)},
            {"isDirectory", S_ISDIR(status.st_mode)},
            {"isSymlink", S_ISLNK(status.st_mode)}};
}

// Sole owner of a descriptor, closed when the scope ends, also by an exception. Copies are
// forbidden because both would close the same number. A negative value from a failed open may be
// held and is not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives the descriptor up, so the destructor no longer closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Empties the folder open as `folder` and removes its entries; links are unlinked, and
// every sub-folder is opened without following a link, so nothing outside is reached.
void removeContents(int folder, const std::string& path) {
    // closedir also closes the descriptor that the listing was made from, while `folder` is still
    // needed for the removals below, so the listing gets a duplicate.
    int copy = ::dup(folder);
    if (copy < 0) fail(errno, "rm", path);
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        ::close(copy);
        fail(error, "rm", path);
    }
    // The names are collected before anything is removed, since changing a folder while reading it
    // can make readdir skip entries. It also lets the listing close before the recursion.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        std::string child = path + "/" + name;
        // Tried as a file first, which needs no look at the type and removes a link itself, not
        // its target.
        if (::unlinkat(folder, name.c_str(), 0) == 0) continue;
        // Linux reports EISDIR for a folder and POSIX allows EPERM; other errors are real
        // failures. An EPERM on something that is not a folder still ends as an error, at the open
        // below.
        if (errno != EISDIR && errno != EPERM) fail(errno, "rm", child);
        Fd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) fail(errno, "rm", child);
        removeContents(sub.get(), child);
        // Works only now that the folder is empty; an entry added in the meantime makes it fail.
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) fail(errno, "rm", child);
    }
}

} // namespace

bool exists(const std::string& path) {
    // Follows links, so a link whose target is gone counts as not existing, as does a path that
    // may not be searched.
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

json stat(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) fail(errno, "stat", path);
    return info(status);
}

json lstat(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) fail(errno, "lstat", path);
    return info(status);
}

json readDir(const std::string& path) {
    DIR* listing = ::opendir(path.c_str());
    if (!listing) fail(errno, "scandir", path);
    std::vector<std::pair<std::string, json>> entries;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        // Some file systems do not give the type in the listing, so it is asked for separately,
        // without following links. If that fails too, the entry is still listed, with all three
        // flags false.
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISREG(status.st_mode)   ? DT_REG
                       : S_ISDIR(status.st_mode) ? DT_DIR
                       : S_ISLNK(status.st_mode) ? DT_LNK
                                                 : DT_UNKNOWN;
        }
        // The pages hold names as UTF-8 text. Other bytes (a file copied from an older system)
        // are shown as "\xE9": U+FFFD would make two such names one, or the name of a file
        // that really is called so, and a call on it would reach that file.
        std::string shown = tolvek::text::escapeInvalidUtf8(name);
        json item = {{"name", shown}, {"isFile", type == DT_REG}, {"isDirectory", type == DT_DIR}, {"isSymlink", type == DT_LNK}};
        entries.emplace_back(std::move(shown), std::move(item));
    }
    ::closedir(listing);
    // readdir gives no fixed order, so the entries are sorted by the bytes of the shown name: "B"
    // comes before "a".
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json out = json::array();
    for (auto& [name, item] : entries) out.push_back(std::move(item));
    return out;
}

std::string readText(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail(errno, "open", path);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data came, so it is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(errno, "read", path);
        if (got == 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    // Decoded only once all bytes are there, so a character lying across two buffers is not split.
    return tolvek::text::decodeTextFile(bytes);
}

void writeText(const std::string& path, const std::string& contents, bool append) {
    // A link as the last part of the path makes the open fail and is not written through. The
    // private mode applies only to a file created here; an existing one keeps its own.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    Fd fd(::open(path.c_str(), flags, privateFile));
    if (fd.get() < 0) fail(errno, "open", path);
    size_t written = 0;
    while (written < contents.size()) {
        ssize_t put = ::write(fd.get(), contents.data() + written, contents.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) fail(errno, "write", path);
        // write may take fewer bytes than offered, and the loop goes on from there.
        written += static_cast<size_t>(put);
    }
    // Some file systems report a failed write only at close, so its result is checked. The release
    // keeps the destructor from closing the same number again.
    if (::close(fd.release()) != 0) fail(errno, "close", path);
}

void mkdir(const std::string& path, bool recursive) {
    if (!recursive) {
        if (::mkdir(path.c_str(), privateFolder) != 0) fail(errno, "mkdir", path);
        return;
    }
    // Makes each folder from the top down, starting at index 1 to pass over the root's slash:
    // "/a/b" makes "/a" and then "/a/b". At the last step `slash` is npos and the prefix is the
    // whole path.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), privateFolder) != 0) {
            struct stat status {};
            // An existing folder, also one reached through a link, is fine. Anything else under
            // that name is reported as ENOTDIR.
            if (errno != EEXIST || ::stat(prefix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
                fail(errno == EEXIST ? ENOTDIR : errno, "mkdir", path);
        }
        if (slash == std::string::npos) break;
    }
}

void remove(const std::string& path, bool recursive) {
    struct stat status {};
    // lstat, so a link to a folder counts as a link: it is unlinked below and the folder it points
    // to stays untouched.
    if (::lstat(path.c_str(), &status) != 0) fail(errno, "rm", path);
    if (!S_ISDIR(status.st_mode)) {
        if (::unlink(path.c_str()) != 0) fail(errno, "rm", path);
        return;
    }
    if (recursive) {
        Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0) fail(errno, "rm", path);
        removeContents(folder.get(), path);
    }
    // Without `recursive` nothing was emptied, so a folder that still has entries fails here and
    // is kept.
    if (::rmdir(path.c_str()) != 0) fail(errno, "rm", path);
}

void rename(const std::string& from, const std::string& to) {
    // The helper adds the outer quotes, so the inner ones complete the text to "rename '/a' ->
    // '/b'".
    if (::rename(from.c_str(), to.c_str()) != 0) fail(errno, "rename", from + "' -> '" + to);
}

// Readers find either the old contents or the new, never a part, because rename swaps the name in
// one step. The temporary file sits in the same folder, since rename cannot cross file systems.
void replaceWhole(const std::string& path, const std::string& contents, unsigned mode) {
    std::string folder = path.substr(0, path.rfind('/'));
    if (!folder.empty() && g_mkdir_with_parents(folder.c_str(), 0755) != 0) throw std::system_error(errno, std::generic_category());
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    // A write that takes only part of the contents counts as a failure; there is no second attempt
    // as in writeText.
    bool ok = fd >= 0 && ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    int error = errno;
    // Closes in any case, but takes the error of close only if nothing failed earlier, so the
    // first cause is the one reported.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        // Uses the saved code, because the unlink just above may have changed errno.
        throw std::system_error(error, std::generic_category());
    }
}

} // namespace tolvek::app::FileOperations
