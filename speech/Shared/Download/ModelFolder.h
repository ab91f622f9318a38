#pragma once

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/Shared/Download/Repo.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvane {

// The download and load steps shared by the model sets that keep one repository folder
// under a models root and load their models from it by name (FSMN detector, CAM++).
namespace ModelFolder {

struct DownloadMessages {
    std::string alreadyPresent; // followed by the folder's path
    std::string downloading;
};

// Makes sure the repository's models are in `root / repo.folderName()` and returns that
// folder. With `force` the folder is deleted first (a failed delete is ignored); otherwise
// a folder for which `modelsExist` holds is returned at once after logging
// `alreadyPresent`. Before the folder is deleted or downloaded into it must pass
// ModelCache::requireRepositoryFolder, so nothing changes on disk when it does not. The hub
// fetches the files its catalogue names for `variant`.
std::filesystem::path download(Repo repo, const std::filesystem::path& root, bool force,
                               const std::function<bool(const std::filesystem::path&)>& modelsExist, const AppLogger& logger,
                               const DownloadMessages& messages, const DownloadProgressHandler& progressHandler,
                               const std::optional<std::string>& variant = std::nullopt);

// `<folder>/<name>.mlmodelc` loaded, or else `<folder>/<name>.mlpackage` compiled (into the
// runtime's compile cache, or into memory with a warning when the cache cannot take it) and
// loaded; null when neither exists. Load and compile errors pass through.
std::shared_ptr<tolvek::ml::MLModel> loadCompiledOrPackage(const std::filesystem::path& folder, const std::string& name,
                                                           const tolvek::ml::MLModelConfiguration& configuration);

// True when every name exists in the folder (as a file or a folder).
bool allExist(const std::filesystem::path& folder, std::initializer_list<std::string> names);

} // namespace ModelFolder

} // namespace kelvane
