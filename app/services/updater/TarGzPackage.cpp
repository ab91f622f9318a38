#include "app/services/updater/TarGzPackage.h"

#include "app/services/SplitText.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace tolvek::app {

namespace {

constexpr size_t block = 512;
constexpr size_t largestPackage = size_t(4) << 30;

// A gzip file may hold several members one after the other (what `cat a.gz b.gz` and
// some parallel compressors write); `gzip -d` reads them as one stream, and so do we.
// Bytes after the last member that start no member are ignored, as gzip ignores them.
std::string gunzip(std::string_view bytes) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("the update package could not be unpacked");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&stream);
            throw std::runtime_error("the update package is damaged");
        }
        out.append(buffer, sizeof buffer - stream.avail_out);
        if (out.size() > largestPackage || (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) {
            inflateEnd(&stream);
            throw std::runtime_error("the update package is damaged");
        }
        if (rc == Z_STREAM_END) {
            if (stream.avail_in < 2 || stream.next_in[0] != 0x1f || stream.next_in[1] != 0x8b) break;
            if (inflateReset(&stream) != Z_OK) {
                inflateEnd(&stream);
                throw std::runtime_error("the update package is damaged");
            }
        }
    }
    inflateEnd(&stream);
    return out;
}

std::string field(const char* header, size_t offset, size_t length) {
    std::string text(header + offset, length);
    return text.substr(0, text.find('\0'));
}

uint64_t octal(const char* header, size_t offset, size_t length) {
    uint64_t value = 0;
    bool digits = false;
    for (size_t i = offset; i < offset + length; ++i) {
        char c = header[i];
        if (c == ' ' && !digits) continue;
        if (c == '\0' || c == ' ') break;
        if (c < '0' || c > '7' || value > (uint64_t(1) << 60)) throw std::runtime_error("the update package is damaged");
        value = value * 8 + static_cast<uint64_t>(c - '0');
        digits = true;
    }
    return value;
}

uint64_t decimal(const std::string& text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error("the update package is damaged");
    return std::stoull(text);
}

// The records of a POSIX extended header: "<length> <key>=<value>\n", the length counting
// the whole record. Later records win, as later headers do.
void readExtendedRecords(std::string_view data, std::map<std::string, std::string>& records) {
    while (!data.empty() && data.front() != '\0') {
        size_t space = data.find(' ');
        if (space == 0 || space == std::string_view::npos || space > 18) throw std::runtime_error("the update package is damaged");
        uint64_t length = decimal(std::string(data.substr(0, space)));
        if (length <= space + 1 || length > data.size() || data[length - 1] != '\n')
            throw std::runtime_error("the update package is damaged");
        std::string_view record = data.substr(space + 1, length - space - 2);
        size_t equals = record.find('=');
        if (equals == std::string_view::npos) throw std::runtime_error("the update package is damaged");
        records[std::string(record.substr(0, equals))] = std::string(record.substr(equals + 1));
        data.remove_prefix(length);
    }
}

// "./a/b" -> "a/b"; refuses absolute paths and ".." anywhere.
std::string relativePath(std::string path) {
    while (path.rfind("./", 0) == 0) path.erase(0, 2);
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty() || path == ".") return "";
    if (path.find('\0') != std::string::npos) throw std::runtime_error("the update package is damaged");
    if (path.front() == '/') throw std::runtime_error("the update package names a path outside the installation: " + path);
    for (std::string_view part : splitText(path, '/')) {
        if (part.empty() || part == "." || part == "..")
            throw std::runtime_error("the update package names a path outside the installation: " + path);
    }
    return path;
}

[[noreturn]] void failWith(const std::string& what, const std::string& path) {
    throw std::runtime_error("the update could not be installed: " + what + " " + path + ": " + std::strerror(errno));
}

// Removes a folder with everything in it, never following a link.
void removeTree(const std::string& path) {
    ::nftw(
        path.c_str(),
        [](const char* name, const struct stat*, int, FTW*) {
            ::remove(name);
            return 0;
        },
        32, FTW_DEPTH | FTW_PHYS);
}

// Makes the folders of `relative` under `root`. A file or link of the staged copy that
// stands where the package has a folder (a release that turned a file into a folder) goes
// first, as tar replaces it, so nothing is written through a link.
void makeFolders(const std::string& root, const std::string& relative, bool includingLast) {
    size_t end = includingLast ? relative.size() : relative.rfind('/');
    if (end == std::string::npos || end == 0) return;
    for (size_t slash = relative.find('/');; slash = relative.find('/', slash + 1)) {
        size_t stop = slash == std::string::npos || slash > end ? end : slash;
        std::string folder = root + "/" + relative.substr(0, stop);
        struct stat status {};
        bool present = ::lstat(folder.c_str(), &status) == 0;
        if (present && !S_ISDIR(status.st_mode)) {
            if (::unlink(folder.c_str()) != 0) failWith("making the folder", folder);
            present = false;
        }
        if (!present && ::mkdir(folder.c_str(), 0755) != 0) failWith("making the folder", folder);
        if (stop == end) return;
    }
}

// A file of the staged installation: whatever stood at its place (a copied file or link, or
// a folder of the old installation where the package has a file) goes first, so nothing is
// written through a link.
void writeFile(const std::string& target, const PackageEntry& entry) {
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) removeTree(target);
        else if (::unlink(target.c_str()) != 0) failWith("writing", target);
    }
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) failWith("writing", target);
    size_t written = 0;
    while (written < entry.contents.size()) {
        ssize_t put = ::write(fd, entry.contents.data() + written, entry.contents.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            ::close(fd);
            failWith("writing", target);
        }
        written += static_cast<size_t>(put);
    }
    if (::fchmod(fd, entry.mode) != 0 || ::fsync(fd) != 0) {
        ::close(fd);
        failWith("writing", target);
    }
    if (::close(fd) != 0) failWith("writing", target);
}

// Copies the folder `from` into the existing folder `to`: folders and files with their
// permission bits, links as links; nothing else is taken.
void copyTree(const std::string& from, const std::string& to) {
    std::error_code listed;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(from, listed)) names.push_back(entry.path().filename().string());
    if (listed) {
        errno = listed.value();
        failWith("reading", from);
    }
    for (const std::string& name : names) {
        std::string source = from + "/" + name;
        std::string target = to + "/" + name;
        struct stat status {};
        if (::lstat(source.c_str(), &status) != 0) failWith("reading", source);
        if (S_ISDIR(status.st_mode)) {
            if (::mkdir(target.c_str(), 0700) != 0) failWith("staging", target);
            copyTree(source, target);
            if (::chmod(target.c_str(), status.st_mode & 07777) != 0) failWith("staging", target);
        } else if (S_ISLNK(status.st_mode)) {
            std::string link(static_cast<size_t>(status.st_size) + 1, '\0');
            ssize_t length = ::readlink(source.c_str(), link.data(), link.size());
            if (length < 0) failWith("reading", source);
            link.resize(static_cast<size_t>(length));
            if (::symlink(link.c_str(), target.c_str()) != 0) failWith("staging", target);
        } else if (S_ISREG(status.st_mode)) {
            int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) failWith("reading", source);
            std::string contents;
            char buffer[65536];
            for (;;) {
                ssize_t got = ::read(in, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    ::close(in);
                    failWith("reading", source);
                }
                if (got == 0) break;
                contents.append(buffer, static_cast<size_t>(got));
            }
            ::close(in);
            writeFile(target, {name, false, static_cast<unsigned>(status.st_mode & 07777), std::move(contents)});
        }
    }
}

// Puts the staged folder in the installation's place in one step; the old installation
// ends up under the staged name. Where the file system cannot exchange two folders, two
// renames do it, the first undone when the second fails.
void swapFolders(std::string& staged, const std::string& directory) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, directory.c_str(), RENAME_EXCHANGE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) failWith("replacing", directory);
    std::string old = staged + ".old";
    if (::rename(directory.c_str(), old.c_str()) != 0) failWith("replacing", directory);
    if (::rename(staged.c_str(), directory.c_str()) != 0) {
        int error = errno;
        ::rename(old.c_str(), directory.c_str());
        errno = error;
        failWith("replacing", directory);
    }
    staged = old;
}

} // namespace

std::vector<PackageEntry> readTarGz(std::string_view bytes) {
    std::string tar = gunzip(bytes);
    std::vector<PackageEntry> entries;
    // What a header before an entry says of it: a GNU long name ('L'), or the records of a
    // POSIX extended header ('x'), which GNU tar, Python and most tools write for long or
    // non-ASCII names. A global header ('g', e.g. the commit `git archive` notes) names
    // nothing we use.
    std::string longName;
    std::map<std::string, std::string> extended;
    size_t offset = 0;
    while (offset + block <= tar.size()) {
        const char* header = tar.data() + offset;
        if (std::all_of(header, header + block, [](char c) { return c == '\0'; })) return entries;
        char type = header[156];
        uint64_t size = octal(header, 124, 12);
        if (auto given = extended.find("size"); given != extended.end() && type != 'x' && type != 'g' && type != 'L')
            size = decimal(given->second);
        size_t dataStart = offset + block;
        if (size > tar.size() - dataStart) throw std::runtime_error("the update package is damaged");
        offset = dataStart + (size + block - 1) / block * block;
        std::string_view data(tar.data() + dataStart, size);
        if (type == 'L') {
            longName = std::string(data.substr(0, data.find('\0')));
            continue;
        }
        if (type == 'x') {
            readExtendedRecords(data, extended);
            continue;
        }
        if (type == 'g') continue;
        std::string name = field(header, 0, 100);
        // Only the POSIX magic ("ustar" and a NUL) has a name prefix; GNU's ("ustar  ") keeps
        // other fields there.
        if (std::memcmp(header + 257, "ustar", 6) == 0 && !field(header, 345, 155).empty())
            name = field(header, 345, 155) + "/" + name;
        if (!longName.empty()) name = longName;
        if (auto given = extended.find("path"); given != extended.end()) name = given->second;
        longName.clear();
        extended.clear();
        std::string path = relativePath(name);
        if (type == '5') {
            if (!path.empty()) entries.push_back({path, true, 0755, {}});
        } else if (type == '0' || type == '\0' || type == '7') {
            if (path.empty()) throw std::runtime_error("the update package holds a file without a name");
            unsigned mode = (octal(header, 100, 8) & 0755) | 0600;
            entries.push_back({path, false, mode, std::string(data)});
        } else {
            throw std::runtime_error("the update package holds an entry that is no file or folder: " + name);
        }
    }
    throw std::runtime_error("the update package is damaged");
}

void installPackage(const std::vector<PackageEntry>& entries, const std::string& directory) {
    size_t slash = directory.rfind('/');
    if (slash == std::string::npos || slash + 1 == directory.size())
        throw std::runtime_error("the update could not be installed: " + directory + " is not a folder's path");
    std::string staged = directory.substr(0, slash + 1) + "." + directory.substr(slash + 1) + ".update-XXXXXX";
    if (!::mkdtemp(staged.data())) failWith("staging the update beside", directory);
    try {
        struct stat status {};
        if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) failWith("reading", directory);
        copyTree(directory, staged);
        if (::chmod(staged.c_str(), status.st_mode & 07777) != 0) failWith("staging", staged);
        for (const PackageEntry& entry : entries) {
            makeFolders(staged, entry.path, entry.directory);
            if (!entry.directory) writeFile(staged + "/" + entry.path, entry);
        }
        swapFolders(staged, directory);
    } catch (...) {
        removeTree(staged);
        throw;
    }
    // `staged` now holds the old installation; the new one is complete whatever happens here.
    removeTree(staged);
}

} // namespace tolvek::app
