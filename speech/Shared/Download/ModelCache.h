#pragma once

#include "speech/Shared/Download/RemoteFile.h"
#include "speech/Shared/Download/Repo.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvane {

// Checks and repairs of the on-disk model cache. A required entry ending in ".mlmodelc"
// is usable only as a folder holding "coremldata.bin" with no "*.partial" file anywhere
// below it. Name lists come back sorted ascending (byte order).
namespace ModelCache {

// Names with nothing (file or folder) at their path.
std::vector<std::string> missingModels(const std::filesystem::path& folder, const std::set<std::string>& models);

// Names that are missing, or bundles that are unusable or still being downloaded.
std::vector<std::string> incompleteFiles(const std::filesystem::path& folder, const std::set<std::string>& requiredFiles);

// Throws DomainError (file-error codes 4 and 259) when the bundle is missing, is not a
// folder or lacks "coremldata.bin".
void validateCompiledModelLayout(const std::filesystem::path& bundle, const std::string& name);

// Creates the folder, replacing plain files that block its path by folders. Only paths
// below `root` are repaired: a file in the way at or above the root, or a folder outside
// it, is an error, never removed. Throws std::filesystem::filesystem_error.
void createDirectoryRobustly(const std::filesystem::path& folder, const std::filesystem::path& root);

// Deletes a repository folder with everything in it; reports only through the log.
void purgeCorruptedCache(const std::filesystem::path& folder);

// The check before a repository folder is deleted or downloaded into: `folder` must end
// with every component of `repo.folderName()` and lie strictly below `root`, and `root`
// must be neither empty nor "/", all compared after resolving ".", ".." and symbolic links
// (of the parts that exist). Throws std::filesystem::filesystem_error (operation not
// permitted) naming both paths otherwise; touches nothing on disk.
void requireRepositoryFolder(const std::filesystem::path& folder, Repo repo, const std::filesystem::path& root);

// The models root above a repository folder the caller names: `folder` without one trailing
// component per component of `repo.folderName()`. The check above then refuses any folder
// that does not end with that name.
std::filesystem::path rootAbove(std::filesystem::path folder, Repo repo);

// "<path> (<local>/<remote> bytes)" for each listed file whose local copy is smaller than
// the listed size; `subPath` is removed from listed paths that begin with it.
std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const std::filesystem::path& folder,
                                         const std::optional<std::string>& subPath);

} // namespace ModelCache

} // namespace kelvane
