/*
 * Makes sure the model files and voice styles are on disk and returns their paths. Both fetching
 * functions work out the repository folder below the cache root, return early when the files
 * exist, and otherwise verify the folder before downloading. Download failures reach the caller as
 * Supertonic3Error. loadVoiceStyle() adds parsing on top of the voice download.
 */
#include "speech/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.h"

#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/TTS/Shared/TtsCacheDirectory.h"
#include "speech/TTS/Supertonic3/Supertonic3Error.h"

namespace kelvane::Supertonic3ResourceDownloader {

namespace fs = std::filesystem;

namespace {

// Built on first use; C++ makes that initialization thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

// The default root, which is created on disk, is touched only when no directory is given.
fs::path cacheRoot(const std::optional<fs::path>& directory) { return directory ? *directory : defaultCacheRoot(); }

// Downloads go only into the repository's own folder below the root.
void requireOwnFolder(const fs::path& repoFolder, const fs::path& root) {
    try {
        ModelCache::requireRepositoryFolder(repoFolder, Repo::supertonic3, root);
    } catch (const fs::filesystem_error& error) {
        throw Supertonic3Error::downloadFailed(error.what());
    }
}

} // namespace

fs::path defaultCacheRoot() { return TtsCacheDirectory::ensureModelsRoot(); }

fs::path ensureModels(const std::optional<fs::path>& directory, const std::optional<std::string>& veVariant,
                      const DownloadProgressHandler& progressHandler) {
    const fs::path root = cacheRoot(directory);
    const fs::path repoFolder = root / repositoryFolderName;
    bool complete = true;
    // Tests for presence by name, not for content. The first missing file ends the search, since a
    // single gap already calls for the download.
    for (const auto& name : ModelNames::Supertonic3::requiredFiles(veVariant)) {
        std::error_code error;
        if (!fs::exists(repoFolder / name, error)) {
            complete = false;
            break;
        }
    }
    if (complete) {
        logger().info("Supertonic-3 assets found in cache at " + repoFolder.string());
        return repoFolder;
    }
    requireOwnFolder(repoFolder, root);
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        // Takes the cache root, whereas downloadSubdirectory() below is given the repository
        // folder itself.
        ModelHub::download(Repo::supertonic3, root, veVariant, {}, DownloadConfig::defaultConfig(), progressHandler);
    } catch (const Supertonic3Error&) {
        throw;
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed(error.what());
    }
    return repoFolder;
}

fs::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                            const DownloadProgressHandler& progressHandler) {
    const fs::path root = cacheRoot(directory);
    const fs::path repoFolder = root / repositoryFolderName;
    const std::string raw = voice.rawValue();
    const std::string wanted = voice.fileName();
    const fs::path file = repoFolder / wanted;
    std::error_code error;
    if (fs::exists(file, error)) {
        logger().info("Supertonic-3 voice " + raw + " found in cache");
        return file;
    }
    requireOwnFolder(repoFolder, root);
    logger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
    try {
        // The filter returns true for paths to leave out, so every file but the wanted one is
        // skipped. The name is captured by value, so the filter does not depend on this function's
        // local.
        ModelHub::downloadSubdirectory(Repo::supertonic3, "voice_styles", repoFolder, DownloadConfig::defaultConfig(), progressHandler,
                                       [wanted](const std::string& path) { return path != wanted; });
    } catch (const std::exception& failure) {
        throw Supertonic3Error::downloadFailed("voice " + raw + ": " + failure.what());
    }
    // If no path in the listing equals the wanted name, the filter rejects everything and the
    // download can end without an error, so the file is checked again.
    if (!fs::exists(file, error)) throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
    return file;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                                     const DownloadProgressHandler& progressHandler) {
    // Errors from parsing the file are not turned into downloadFailed.
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

} // namespace kelvane::Supertonic3ResourceDownloader
