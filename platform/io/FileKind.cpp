/*
 * Words what stands at a path, or why nothing could be found there, for use in error messages.
 */
#include "platform/io/FileKind.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tolvek::io {

std::string fileKind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "an unknown kind of file";
}

// Takes the error as a parameter because lstat may overwrite errno. A dangling link gives ENOENT
// yet lstat finds the link itself, so the message can name its target.
std::string statFailure(const std::filesystem::path& path, int error) {
    struct stat link {};
    if (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        return "a symbolic link to " + (ec ? std::string("a file") : target.string()) + ", which does not exist";
    }
    return std::strerror(error);
}

// A dangling link counts as something, and so does a failure other than ENOENT, such as a denied
// folder.
bool nothingAt(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

} // namespace tolvek::io
