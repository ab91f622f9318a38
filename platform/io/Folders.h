#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolvek::io {

// Why `path` is no folder that can be entered, or nothing when it is one.
struct FolderProblem {
    bool missing = false; // nothing at all stands at the name
    std::string reason;   // "No such file or directory", "a regular file, not a folder", "Permission denied"
};
std::optional<FolderProblem> folderProblem(const std::filesystem::path& path);

// Makes `folder` and every missing folder above it, one at a time, and returns the ones it
// made, outermost first, so that a caller that fails later can take back exactly those.
// With `exactMode` each new folder gets that mode whatever the umask; without it, the
// system's default (0777 less the umask). Throws std::runtime_error "cannot create
// <folder>: <why>", where a name in the way is named with what stands there ("/a/b is a
// regular file, not a folder", "a symbolic link to /x, which does not exist"); folders made
// before the failure are taken back first.
std::vector<std::filesystem::path> createFolders(const std::filesystem::path& folder, std::optional<mode_t> exactMode = std::nullopt);

// Removes folders that createFolders made, innermost first, each only while it is empty:
// whatever anything else put into one keeps it. Errors are ignored.
void removeEmptyFolders(const std::vector<std::filesystem::path>& made);

} // namespace tolvek::io
