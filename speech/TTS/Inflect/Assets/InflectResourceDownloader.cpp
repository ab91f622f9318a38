/*
 * Makes sure a variant's model folder is filled and returns its path. It picks the root, derives
 * the folder from the variant's repository and returns early when the required models exist there;
 * otherwise it checks the folder and downloads the repository. Failures of those last two steps
 * become InflectError::downloadFailed.
 */
#include "speech/TTS/Inflect/Assets/InflectResourceDownloader.h"

#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/TTS/Inflect/InflectError.h"
#include "speech/TTS/Shared/TtsCacheDirectory.h"

namespace kelvane::InflectResourceDownloader {

namespace fs = std::filesystem;

namespace {

Repo repository(InflectVariant variant) { return variant == InflectVariant::nano ? Repo::inflectNano : Repo::inflectMicro; }

} // namespace

const AppLogger& logger() {
    // Constructed on the first call and shared by later ones; C++ makes that initialization
    // thread-safe.
    static const AppLogger instance("InflectResourceDownloader");
    return instance;
}

fs::path ensureModels(InflectVariant variant, const std::optional<fs::path>& directory,
                      const DownloadProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensureModelsRoot();
    const Repo repo = repository(variant);
    const fs::path folder = root / repo.folderName();
    bool complete = true;
    for (const auto& name : ModelNames::Inflect::requiredModels()) {
        std::error_code error;
        // A check that fails with an error, such as an unreadable folder, counts as missing and
        // leads to the download path.
        if (!fs::exists(folder / name, error)) {
            complete = false;
            break;
        }
    }
    if (complete) {
        logger().info("Inflect " + variant.rawValue() + " models found in cache at " + folder.string());
        return folder;
    }
    try {
        // Must come before the download, which writes below the root. Only filesystem errors are
        // translated here; other exception types pass through.
        ModelCache::requireRepositoryFolder(folder, repo, root);
    } catch (const fs::filesystem_error& error) {
        throw InflectError::downloadFailed(error.what());
    }
    logger().info("Downloading Inflect " + variant.rawValue() + " CoreML models from HuggingFace\u2026");
    try {
        ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
    } catch (const std::exception& error) {
        throw InflectError::downloadFailed(error.what());
    }
    // The models are not tested again here; one still absent shows up as modelFileNotFound when
    // the model store loads it.
    return folder;
}

} // namespace kelvane::InflectResourceDownloader
