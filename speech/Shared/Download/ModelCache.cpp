/*
 * Answers whether a repository folder on disk is usable and clears the way when it is not. The
 * queries read the disk afresh on each call and keep no state, so an answer holds for that moment
 * only. incompleteFiles builds on validateCompiledModelLayout and turns its exception into a list
 * entry. purgeCorruptedCache does not check the path it is given, so a caller has to run
 * requireRepositoryFolder first; rootAbove derives the root for that check when just the
 * repository folder is known.
 */
#include "speech/Shared/Download/ModelCache.h"

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DomainError.h"
#include "speech/Shared/Download/DownloadLogger.h"
#include "speech/Shared/Download/RepositoryPath.h"

#include <algorithm>
#include <system_error>

namespace kelvane::ModelCache {

namespace fs = std::filesystem;

namespace {

// An error while looking counts as "not there" instead of throwing.
bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool isFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// A missing or unreadable file gives 0, so undersizedFiles lists it as holding 0 bytes.
std::int64_t fileSize(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// extension() takes the text from the last dot, so "weights.bin.partial" counts. A folder that
// cannot be opened gives false, which is why incompleteFiles checks the layout before asking this.
bool hasPartialBelow(const fs::path& bundle) {
    std::error_code error;
    fs::recursive_directory_iterator it(bundle, fs::directory_options::skip_permission_denied, error);
    if (error) return false;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) return false;
        if (it->path().extension() == ".partial") return true;
    }
    return false;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// True when `path` is `root` or lies below it, comparing the lexical forms.
bool isWithin(const fs::path& path, const fs::path& root) {
    // Normalising first folds ".." away: "/m/a/../../x" is compared as "/x" and so does not count
    // as within "/m".
    const fs::path p = path.lexically_normal();
    const fs::path r = root.lexically_normal();
    auto pi = p.begin();
    // Whole components are compared rather than text, so "/models2" is not within "/models".
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty() && std::next(ri) == r.end()) return true; // trailing "/" of the root
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

} // namespace

std::vector<std::string> missingModels(const fs::path& folder, const std::set<std::string>& models) {
    std::vector<std::string> missing;
    for (const std::string& name : models) {
        if (!existsAt(folder / name)) missing.push_back(name);
    }
    return sorted(std::move(missing));
}

std::vector<std::string> incompleteFiles(const fs::path& folder, const std::set<std::string>& requiredFiles) {
    std::vector<std::string> incomplete;
    for (const std::string& name : requiredFiles) {
        const fs::path path = folder / name;
        // 9 is the length of ".mlmodelc"; the size test keeps the subtraction from wrapping round
        // on shorter names.
        if (name.size() >= 9 && name.compare(name.size() - 9, 9, ".mlmodelc") == 0) {
            try {
                validateCompiledModelLayout(path, name);
            } catch (const DomainError&) {
                incomplete.push_back(name);
                continue;
            }
            // Reached only when the layout passed, so a bundle is listed once at most. The header
            // can already be in place while other files of the bundle are still arriving.
            if (hasPartialBelow(path)) incomplete.push_back(name);
        } else if (!existsAt(path)) {
            incomplete.push_back(name);
        }
    }
    return sorted(std::move(incomplete));
}

void validateCompiledModelLayout(const fs::path& bundle, const std::string& name) {
    if (!existsAt(bundle)) {
        throw DomainError(DomainError::cocoaDomain, DomainError::fileNoSuchFile, "Model file not found: " + name, nullptr,
                          bundle.string());
    }
    if (!isFolder(bundle)) {
        throw DomainError(DomainError::cocoaDomain, DomainError::fileReadCorruptFile, "Model path is not a directory: " + name,
                          nullptr, bundle.string());
    }
    const fs::path header = bundle / "coremldata.bin";
    if (!existsAt(header)) {
        downloadLogger().error("Missing coremldata.bin in " + name);
        throw DomainError(DomainError::cocoaDomain, DomainError::fileReadCorruptFile, "Missing coremldata.bin in model: " + name,
                          nullptr, header.string());
    }
}

void createDirectoryRobustly(const fs::path& folder, const fs::path& root) {
    // An existing folder returns before the root check; the location matters only when something
    // has to be created.
    if (isFolder(folder)) return;
    if (!isWithin(folder, root)) {
        throw fs::filesystem_error("folder lies outside the models folder", folder, root,
                                   std::make_error_code(std::errc::operation_not_permitted));
    }
    if (!isFolder(root)) {
        // Nothing below the root can be in the way yet; what blocks the root itself is
        // not ours to remove.
        fs::create_directories(folder);
        return;
    }
    // Walks down from the root one component at a time. With root "/m", folder "/m/a/b" and a
    // plain file at "/m/a", the file is replaced by a folder, then "b" is found absent and
    // created.
    const fs::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
    fs::path partial = root;
    for (const fs::path& component : relative) {
        if (component.empty() || component == ".") continue;
        partial /= component;
        std::error_code error;
        // The link itself is examined, not its target, so a dangling link counts as being in the
        // way instead of as absent.
        const auto status = fs::symlink_status(partial, error);
        if (!fs::exists(status)) {
            // Nothing exists at this level, so nothing deeper can block the path and the rest is
            // created in one go.
            fs::create_directories(folder);
            return;
        }
        // This status follows links, so a link to a folder is kept and walked through.
        if (fs::is_directory(fs::status(partial, error))) continue;
        downloadLogger().warning("Removing file blocking directory creation: " + partial.string());
        // remove, unlike remove_all, takes a single entry, and folders were passed over above, so
        // no folder's contents are lost here.
        fs::remove(partial);
        fs::create_directory(partial);
    }
}

void purgeCorruptedCache(const fs::path& folder) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) return;
    // For a symbolic link, remove_all deletes the link and leaves its target alone.
    fs::remove_all(folder, error);
    if (!error) {
        downloadLogger().info("Successfully deleted corrupted cache at " + folder.string());
        return;
    }
    // Something else deleted the folder in the meantime, which is the wanted result and needs no
    // warning.
    if (error == std::errc::no_such_file_or_directory) return;
    downloadLogger().warning("Failed to delete cache: " + error.message());
    downloadLogger().info("Will attempt to overwrite during re-download");
}

// Counts components without comparing names: "/m/a/b" with the folder name "a/b" gives "/m".
// requireRepositoryFolder compares the names afterwards.
fs::path rootAbove(fs::path folder, Repo repo) {
    for (const auto& component : fs::path(repo.folderName())) {
        (void)component;
        folder = folder.parent_path();
    }
    return folder;
}

void requireRepositoryFolder(const fs::path& folder, Repo repo, const fs::path& root) {
    const auto refuse = [&](const std::string& reason) {
        throw fs::filesystem_error("refusing to use this folder for " + repo.folderName() + ": " + reason, folder, root,
                                   std::make_error_code(std::errc::operation_not_permitted));
    };
    // An empty root would resolve against the working folder.
    if (root.empty()) refuse("the models root is empty");
    // weakly_canonical accepts paths whose last parts do not exist yet, as before a first
    // download.
    const fs::path resolvedRoot = fs::weakly_canonical(fs::absolute(root));
    if (resolvedRoot == resolvedRoot.root_path()) refuse("the models root is the file system root");
    const fs::path resolvedFolder = fs::weakly_canonical(fs::absolute(folder));
    const fs::path relative = resolvedFolder.lexically_relative(resolvedRoot);
    // An empty result means the two paths share no root, ".." means outside, and "." means the
    // folder is the models root itself, whose deletion would take other repositories with it.
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".")
        refuse("the folder does not lie below the models root");
    std::vector<fs::path> expected;
    for (const fs::path& component : fs::path(repo.folderName())) {
        if (!component.empty()) expected.push_back(component);
    }
    std::vector<fs::path> actual;
    for (const fs::path& component : resolvedFolder) {
        if (!component.empty()) actual.push_back(component);
    }
    // The last components must equal the folder name: for "a/b", "/m/a/b" passes and "/m/x/b" does
    // not. The size test comes first because stepping back further than the vector's start would
    // be undefined.
    if (actual.size() < expected.size() ||
        !std::equal(expected.begin(), expected.end(), actual.end() - static_cast<std::ptrdiff_t>(expected.size())))
        refuse("the folder's name is not " + repo.folderName());
}

std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                         const std::optional<std::string>& subPath) {
    std::vector<std::string> undersized;
    for (const RemoteFile& file : remote) {
        // Without a positive listed size there is nothing to compare with.
        if (file.size <= 0) continue;
        std::string relative = file.path;
        // The "/" after the prefix is required, so with the sub-path "v1" the entry "v1/a.bin"
        // becomes "a.bin" while "v10/a.bin" stays whole.
        if (subPath && relative.size() > subPath->size() && relative.compare(0, subPath->size(), *subPath) == 0 &&
            relative[subPath->size()] == '/') {
            relative = relative.substr(subPath->size() + 1);
        }
        const auto local = RepositoryPath::join(folder, relative);
        // A path that cannot be joined to the folder counts as 0 bytes, so it is reported instead
        // of dropped.
        const std::int64_t localSize = local ? fileSize(*local) : 0;
        if (localSize < file.size) {
            undersized.push_back(relative + " (" + std::to_string(localSize) + "/" + std::to_string(file.size) + " bytes)");
        }
    }
    return sorted(std::move(undersized));
}

} // namespace kelvane::ModelCache
