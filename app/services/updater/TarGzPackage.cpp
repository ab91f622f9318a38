#include "app/services/updater/TarGzPackage.h"

#include "app/services/TextParts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvek::app {

namespace {

constexpr size_t block = 512;
constexpr size_t largestPackage = size_t(4) << 30;

std::string gunzip(std::string_view bytes)
{
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        throw std::runtime_error("the update package could not be unpacked");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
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
    }
    inflateEnd(&stream);
    return out;
}

std::string field(const char* header, size_t offset, size_t length)
{
    std::string text(header + offset, length);
    return text.substr(0, text.find('\0'));
}

uint64_t octal(const char* header, size_t offset, size_t length)
{
    uint64_t value = 0;
    bool digits = false;
    for (size_t i = offset; i < offset + length; ++i) {
        char c = header[i];
        if (c == ' ' && !digits)
            continue;
        if (c == '\0' || c == ' ')
            break;
        if (c < '0' || c > '7' || value > (uint64_t(1) << 60))
            throw std::runtime_error("the update package is damaged");
        value = value * 8 + static_cast<uint64_t>(c - '0');
        digits = true;
    }
    return value;
}

// "./a/b" -> "a/b"; refuses absolute paths and ".." anywhere.
std::string relativePath(std::string path)
{
    while (path.rfind("./", 0) == 0)
        path.erase(0, 2);
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.empty() || path == ".")
        return "";
    if (path.front() == '/')
        throw std::runtime_error("the update package names a path outside the installation: " + path);
    for (std::string_view part : splitText(path, '/')) {
        if (part.empty() || part == "." || part == "..")
            throw std::runtime_error("the update package names a path outside the installation: " + path);
    }
    return path;
}

[[noreturn]] void failWith(const std::string& what, const std::string& path)
{
    throw std::runtime_error("the update could not be installed: " + what + " " + path + ": " + std::strerror(errno));
}

// Makes the folders of `relative` under `root`, refusing any that is a link.
void makeFolders(const std::string& root, const std::string& relative, bool includingLast)
{
    size_t end = includingLast ? relative.size() : relative.rfind('/');
    if (end == std::string::npos || end == 0)
        return;
    for (size_t slash = relative.find('/');; slash = relative.find('/', slash + 1)) {
        size_t stop = slash == std::string::npos || slash > end ? end : slash;
        std::string folder = root + "/" + relative.substr(0, stop);
        struct stat status {};
        if (::lstat(folder.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) {
                errno = ENOTDIR;
                failWith("making the folder", folder);
            }
        } else if (::mkdir(folder.c_str(), 0755) != 0) {
            failWith("making the folder", folder);
        }
        if (stop == end)
            return;
    }
}

} // namespace

std::vector<PackageEntry> readTarGz(std::string_view bytes)
{
    std::string tar = gunzip(bytes);
    std::vector<PackageEntry> entries;
    std::string longName;
    size_t offset = 0;
    while (offset + block <= tar.size()) {
        const char* header = tar.data() + offset;
        if (std::all_of(header, header + block, [](char c) { return c == '\0'; }))
            return entries;
        uint64_t size = octal(header, 124, 12);
        char type = header[156];
        size_t dataStart = offset + block;
        if (size > tar.size() - dataStart)
            throw std::runtime_error("the update package is damaged");
        offset = dataStart + (size + block - 1) / block * block;
        std::string name = field(header, 0, 100);
        if (field(header, 257, 5) == "ustar" && !field(header, 345, 155).empty())
            name = field(header, 345, 155) + "/" + name;
        if (type == 'L') {
            longName = std::string(tar.data() + dataStart, size);
            longName = longName.substr(0, longName.find('\0'));
            continue;
        }
        if (!longName.empty()) {
            name = longName;
            longName.clear();
        }
        std::string path = relativePath(name);
        if (type == '5') {
            if (!path.empty())
                entries.push_back({path, true, 0755, {}});
        } else if (type == '0' || type == '\0') {
            if (path.empty())
                throw std::runtime_error("the update package holds a file without a name");
            unsigned mode = (octal(header, 100, 8) & 0755) | 0600;
            entries.push_back({path, false, mode, std::string(tar.data() + dataStart, size)});
        } else {
            throw std::runtime_error("the update package holds an entry that is no file or folder: " + name);
        }
    }
    throw std::runtime_error("the update package is damaged");
}

void installPackage(const std::vector<PackageEntry>& entries, const std::string& directory)
{
    struct Staged {
        std::string temporary;
        std::string target;
    };
    std::vector<Staged> staged;
    auto discard = [&staged] {
        for (const Staged& file : staged)
            ::unlink(file.temporary.c_str());
    };
    try {
        for (const PackageEntry& entry : entries) {
            makeFolders(directory, entry.path, entry.directory);
            if (entry.directory)
                continue;
            std::string target = directory + "/" + entry.path;
            size_t slash = target.rfind('/');
            std::string temporary = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".update-XXXXXX";
            int fd = ::mkstemp(temporary.data());
            if (fd < 0)
                failWith("writing", target);
            staged.push_back({temporary, target});
            size_t written = 0;
            while (written < entry.contents.size()) {
                ssize_t put = ::write(fd, entry.contents.data() + written, entry.contents.size() - written);
                if (put < 0 && errno == EINTR)
                    continue;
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
            if (::close(fd) != 0)
                failWith("writing", target);
        }
    } catch (...) {
        discard();
        throw;
    }
    // rename(2) replaces a link or file at the target itself, never what a link points to.
    for (size_t i = 0; i < staged.size(); ++i) {
        if (::rename(staged[i].temporary.c_str(), staged[i].target.c_str()) != 0) {
            std::string problem = std::strerror(errno);
            for (size_t j = i; j < staged.size(); ++j)
                ::unlink(staged[j].temporary.c_str());
            throw std::runtime_error("the update could not be installed: replacing " + staged[i].target + ": " + problem);
        }
    }
}

} // namespace tolvek::app
