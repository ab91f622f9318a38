/*
 * Checks and creates folder paths, turning system errors into readable reasons. Creation walks the
 * path from its outermost part and records what it made, and that record drives the rollback when
 * a later step fails.
 */
#include "platform/io/Folders.h"

#include "platform/io/FileKind.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek::io {

namespace fs = std::filesystem;

std::optional<FolderProblem> folderProblem(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        // A link whose target is gone also gives ENOENT, so the name itself is checked before it
        // counts as missing.
        return FolderProblem{error == ENOENT && nothingAt(path), statFailure(path, error)};
    }
    if (!S_ISDIR(info.st_mode)) return FolderProblem{false, fileKind(info.st_mode) + ", not a folder"};
    // Entering a folder needs search permission, tested here for the effective user rather than
    // the real one.
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return FolderProblem{false, std::strerror(errno)};
    return std::nullopt;
}

std::vector<fs::path> createFolders(const fs::path& folder, std::optional<mode_t> exactMode) {
    std::vector<fs::path> made;
    const auto fail = [&](const fs::path& at, const std::string& why) {
        removeEmptyFolders(made);
        throw std::runtime_error("cannot create " + folder.string() + ": " + (at == folder ? why : at.string() + " is " + why));
    };
    fs::path prefix;
    for (const auto& part : folder) {
        // A trailing slash yields an empty last part, which names no further folder.
        if (part.empty()) continue;
        prefix /= part;
        if (::mkdir(prefix.c_str(), exactMode.value_or(0777)) == 0) {
            // Recorded before the chmod, so that a failure there removes this folder too.
            made.push_back(prefix);
            // The umask must not widen or narrow the new folder's access.
            if (exactMode && ::chmod(prefix.c_str(), *exactMode) != 0) fail(prefix, std::strerror(errno));
            continue;
        }
        // Saved because the stat below may overwrite errno.
        const int error = errno;
        if (error != EEXIST) {
            // A name that exists may refuse a mkdir for other reasons (a read-only file
            // system); what counts is whether a folder is there.
            struct stat info {};
            if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
            fail(prefix, std::strerror(error));
        }
        // EEXIST also comes from a file or a dangling link, so what stands there is still checked.
        struct stat info {};
        if (::stat(prefix.c_str(), &info) != 0) fail(prefix, statFailure(prefix, errno));
        if (!S_ISDIR(info.st_mode)) fail(prefix, fileKind(info.st_mode) + ", not a folder");
    }
    return made;
}

void removeEmptyFolders(const std::vector<fs::path>& made) {
    // A parent becomes empty only once its child is gone, hence the reverse order; rmdir itself
    // refuses a folder with contents.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

} // namespace tolvek::io
