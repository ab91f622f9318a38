/*
 * Turns a repository and a models root into a folder ready for loading, then loads models from it
 * by name. download settles the folder, and its result is what loadCompiledOrPackage and allExist
 * expect as their first argument.
 */
#include "speech/Shared/Download/ModelFolder.h"

#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"

#include <system_error>

namespace kelvane::ModelFolder {

namespace fs = std::filesystem;

namespace {

bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

} // namespace

fs::path download(Repo repo, const fs::path& root, bool force, const std::function<bool(const fs::path&)>& modelsExist,
                  const AppLogger& logger, const DownloadMessages& messages, const DownloadProgressHandler& progressHandler,
                  const std::optional<std::string>& variant) {
    const fs::path folder = root / repo.folderName();
    if (force) {
        // Must come before remove_all, which would delete whatever the path leads to.
        ModelCache::requireRepositoryFolder(folder, repo, root);
        std::error_code ignored;
        // Files that survive a failed delete are kept by the hub download as already present.
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder)) {
        logger.info(messages.alreadyPresent + folder.string());
        return folder;
    }
    logger.info(messages.downloading);
    // Checked again because the path without force has not been through the check yet.
    ModelCache::requireRepositoryFolder(folder, repo, root);
    ModelHub::download(repo, root, variant, {}, DownloadConfig::defaultConfig(), progressHandler);
    return folder;
}

std::shared_ptr<tolvek::ml::MLModel> loadCompiledOrPackage(const fs::path& folder, const std::string& name,
                                                           const tolvek::ml::MLModelConfiguration& configuration) {
    const fs::path compiled = folder / (name + ".mlmodelc");
    // The compiled form wins when both exist, which spares compiling the package.
    if (existsAt(compiled)) return tolvek::ml::MLModel::load(compiled, configuration);
    const fs::path package = folder / (name + ".mlpackage");
    if (existsAt(package)) {
        static const AppLogger logger("ModelFolder");
        return tolvek::ml::MLModel::loadPackage(package, configuration, [](const std::string& why) { logger.warning(why); });
    }
    return nullptr;
}

// Stops at the first missing name; an empty list gives true.
bool allExist(const fs::path& folder, std::initializer_list<std::string> names) {
    for (const std::string& name : names) {
        if (!existsAt(folder / name)) return false;
    }
    return true;
}

} // namespace kelvane::ModelFolder
