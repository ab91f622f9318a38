/*
 * Makes sure the model bundles and front-end assets are on disk and downloads what is absent. Each
 * ensure function works out a root and a repository folder, tests for the files it needs, has the
 * folder accepted by ModelCache and only then fetches. Errors from the fetch itself are turned
 * into StyleTTS2Error::downloadFailed, while errors from finding the root or accepting the folder
 * pass through as they are. No state is kept between calls apart from the logger, so each call
 * looks at the disk afresh.
 */
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.h"

#include "speech/Shared/Download/AssetDownloader.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/LexiconAssetCache.h"
#include "speech/TTS/Shared/TtsCacheDirectory.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

#include <string>

namespace kelvane::StyleTTS2ResourceDownloader {

namespace fs = std::filesystem;

namespace {

// Tests for existence alone, not for content: a bundle folder that is present counts even if files
// inside it are absent. An empty set of names gives true.
bool allExist(const fs::path& folder, const ModelNames::NameSet& names) {
    for (const auto& name : names)
        if (!fs::exists(folder / name)) return false;
    return true;
}

} // namespace

// Built on the first call, so it can be used during the initialisation of other static objects
// too.
const AppLogger& logger() {
    static const AppLogger instance{"StyleTTS2ResourceDownloader"};
    return instance;
}

fs::path ensureDefaultModels(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler) {
    // The default root is looked up only when no directory is given, so a caller with its own root
    // never meets errors from the default one.
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensureModelsRoot();
    const fs::path folder = root / Repo(Repo::styletts2).folderName();
    if (allExist(folder, ModelNames::StyleTTS2::requiredModels())) {
        logger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    // Stays outside the try block so that a refused folder surfaces as its own error and not as
    // downloadFailed.
    ModelCache::requireRepositoryFolder(folder, Repo::styletts2, root);
    try {
        ModelHub::download(Repo::styletts2, root, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(error.what());
    }
    return folder;
}

void ensureBucket(int t, const fs::path& folder) {
    // The list of names also serves as the check of the size: a size without models gives an empty
    // list and throws before the disk is touched.
    const auto names = ModelNames::StyleTTS2::bucketModels(t);
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    std::size_t missing = 0;
    for (const auto& name : names)
        if (!fs::exists(folder / name)) ++missing;
    if (missing == 0) return;
    logger().info("Fetching StyleTTS2 bucket T=" + std::to_string(t) + " (" + std::to_string(missing) + " bundles)");
    // The download takes a root, not the repository folder, so the root is derived from `folder`.
    // This keeps a bucket beside the base models when they live under a custom root.
    const fs::path root = ModelCache::rootAbove(folder, Repo::styletts2);
    ModelCache::requireRepositoryFolder(folder, Repo::styletts2, root);
    try {
        // The variant string selects the files of this bucket, "t128" for a size of 128. The whole
        // variant is requested even if just one of its bundles is missing.
        ModelHub::download(Repo::styletts2, root, "t" + std::to_string(t), {}, DownloadConfig::defaultConfig());
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed("bucket T=" + std::to_string(t) + " \u2014 " + error.what());
    }
}

void ensureG2PAssets(const std::optional<fs::path>& /*directory*/, const DownloadProgressHandler& progressHandler) {
    // The G2P model reads only the default root, so a copy under a custom root would never
    // be used and initialisation would fail where it loads the model.
    const fs::path root = TtsCacheDirectory::ensureModelsRoot();
    const fs::path folder = root / Repo(Repo::kokoro).folderName();
    if (allExist(folder, ModelNames::G2P::requiredModels())) return;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    ModelCache::requireRepositoryFolder(folder, Repo::kokoro, root);
    try {
        ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, DownloadConfig::defaultConfig(), progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + error.what());
    }
}

fs::path ensureLexiconCache() {
    const fs::path root = TtsCacheDirectory::ensureModelsRoot();
    const fs::path folder = root / Repo(Repo::kokoro).folderName();
    const fs::path file = folder / LexiconAssetCache::fileName;
    // Acceptance comes before create_directories(), so a refused folder is not created here. Both
    // steps run even when the lexicon is already present.
    ModelCache::requireRepositoryFolder(folder, Repo::kokoro, root);
    fs::create_directories(folder);
    if (fs::exists(file)) return folder;
    const std::string name = LexiconAssetCache::fileName;
    std::string remote;
    // Resolving the remote address can fail before any transfer starts; it is reported as
    // downloadFailed with the file name in front, like a failed transfer below.
    try {
        remote = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), name);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(name + ": " + error.what());
    }
    AssetDownloader::Descriptor descriptor;
    descriptor.description = name;
    descriptor.remoteURL = remote;
    descriptor.destinationURL = file;
    descriptor.skipIfExists = true;
    descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter());
    try {
        AssetDownloader::ensure(descriptor, HFClient::session(), logger());
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(name + ": " + error.what());
    }
    return folder;
}

} // namespace kelvane::StyleTTS2ResourceDownloader
