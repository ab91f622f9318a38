/*
 * Locates or downloads the files of one variant, loads the models and hands them out as shared
 * pointers. loadIfNeeded comes first: it records the folder and loads the text encoder, decoder
 * and tokenizer, while each vocoder waits for its first request and is then found through that
 * folder. One mutex guards the loaded objects and the folder. Absent or unloadable model files and
 * failed downloads surface as LuxTtsError.
 */
#include "speech/TTS/LuxTts/LuxTtsModelStore.h"

#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/TTS/LuxTts/LuxTtsError.h"
#include "speech/TTS/Shared/TtsCacheDirectory.h"

#include <chrono>
#include <cstdio>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModel;
using tolvek::ml::MLModelConfiguration;

// The comparison is exact and case-sensitive. The kind is modelFileNotFound, so text() holds this
// whole explanation instead of a file name.
void requireLuxTtsVariant(const std::string& variant) {
    if (variant != ModelNames::LuxTts::gpuVariant && variant != ModelNames::LuxTts::aneVariant)
        throw LuxTtsError::modelFileNotFound("unsupported variant \"" + variant + "\" (expected gpu or ane)");
}

namespace LuxTtsResourceDownloader {

namespace {
const AppLogger& logger() {
    static const AppLogger shared("LuxTtsResourceDownloader");
    return shared;
}
} // namespace

fs::path defaultCacheRoot() { return TtsCacheDirectory::ensureModelsRoot(); }

fs::path ensureModels(const std::optional<fs::path>& directory, const std::string& variant,
                      const DownloadProgressHandler& progressHandler) {
    // Checked here too, because this function can be called without a store.
    requireLuxTtsVariant(variant);
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const Repo repo = Repo::luxtts;
    const fs::path folder = root / repo.folderName();
    bool missing = false;
    // A single absent file is enough to start the download. The error_code overload keeps a
    // filesystem error from throwing out of the check.
    for (const auto& name : ModelNames::LuxTts::requiredFiles(variant)) {
        std::error_code error;
        if (!fs::exists(folder / name, error)) {
            missing = true;
            break;
        }
    }
    if (!missing) {
        logger().info("LuxTTS assets found in cache at " + folder.string());
        return folder;
    }
    // Reached only when something is missing, and outside the try below, so its exceptions pass
    // through without being turned into downloadFailed.
    ModelCache::requireRepositoryFolder(folder, repo, root);
    logger().info("Downloading LuxTTS CoreML assets (" + variant + "/) from HuggingFace\u2026");
    try {
        // Takes the root, not the repository folder, and only the chosen variant is requested.
        ModelHub::download(repo, root, variant, {}, DownloadConfig::defaultConfig(), progressHandler);
    } catch (const std::exception& error) {
        throw LuxTtsError::downloadFailed(error.what());
    }
    return folder;
}

} // namespace LuxTtsResourceDownloader

LuxTtsModelStore::LuxTtsModelStore(std::optional<fs::path> directory, std::string variant,
                                   std::optional<MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)), computeUnitsOverride_(computeUnitsOverride), variant_(std::move(variant)) {
    requireLuxTtsVariant(variant_);
}

std::shared_ptr<MLModel> LuxTtsModelStore::load(const fs::path& repoDir, const std::string& fileName,
                                                const MLModelConfiguration& config) const {
    const fs::path path = repoDir / fileName;
    std::error_code error;
    // Tested separately so that an absent file is reported as modelFileNotFound; otherwise it
    // would look like corruptedModel.
    if (!fs::exists(path, error)) throw LuxTtsError::modelFileNotFound(fileName);
    std::shared_ptr<MLModel> model;
    try {
        model = MLModel::load(path, config);
    } catch (const std::exception& failure) {
        throw LuxTtsError::corruptedModel(fileName, failure.what());
    }
    logger_.info("Loaded " + fileName);
    return model;
}

void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        if (textEncoderModel_) return;
    }
    // The download and the loads run outside the lock; a second caller meanwhile loads too,
    // and the later assignments win.
    const fs::path folder = LuxTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler);
    {
        // Stored before the models load, since vocoder() builds its path from this folder.
        std::lock_guard lock(mutex_);
        repoDirectory_ = folder;
    }
    logger_.info("Loading LuxTTS CoreML models (" + variant_ + "/) from " + folder.string() + "\u2026");
    const auto started = std::chrono::steady_clock::now();
    MLModelConfiguration config;
    // An override wins for every model, vocoders included. Without one, "ane" selects CPU and
    // Neural Engine, and "gpu" selects CPU and GPU.
    config.computeUnits = computeUnitsOverride_.value_or(
        variant_ == ModelNames::LuxTts::aneVariant ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuAndGPU);
    // Each load runs unlocked and only the assignment takes the mutex, so the accessors do not
    // stall behind a slow model load.
    auto encoder = load(folder, ModelNames::LuxTts::textEncoderFile(variant_), config);
    {
        std::lock_guard lock(mutex_);
        textEncoderModel_ = encoder;
    }
    auto decoder = load(folder, ModelNames::LuxTts::fmDecoderFile(variant_), config);
    {
        std::lock_guard lock(mutex_);
        fmDecoderModel_ = decoder;
    }
    // The token table's name does not depend on the variant, so both variants read the same file.
    auto tokenizer = std::make_shared<const LuxTtsTokenizer>(folder / ModelNames::LuxTts::tokensFile);
    {
        std::lock_guard lock(mutex_);
        loadedTokenizer_ = tokenizer;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    logger_.info(std::string("LuxTTS models loaded in ") + text + "s");
}

// Returns a shared pointer, as the next two accessors do, so a model already handed out stays
// alive for its user after unload.
std::shared_ptr<MLModel> LuxTtsModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw LuxTtsError::notInitialized();
    return textEncoderModel_;
}

std::shared_ptr<MLModel> LuxTtsModelStore::fmDecoder() const {
    std::lock_guard lock(mutex_);
    if (!fmDecoderModel_) throw LuxTtsError::notInitialized();
    return fmDecoderModel_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsModelStore::tokenizer() const {
    std::lock_guard lock(mutex_);
    if (!loadedTokenizer_) throw LuxTtsError::notInitialized();
    return loadedTokenizer_;
}

std::shared_ptr<MLModel> LuxTtsModelStore::vocoder(int bucket) {
    // Held across the load, so a bucket's model is loaded once.
    std::lock_guard lock(mutex_);
    if (const auto it = vocoderModels_.find(bucket); it != vocoderModels_.end()) return it->second;
    if (!repoDirectory_) throw LuxTtsError::notInitialized();
    // Any bucket but 282 selects the 555 file, so the argument is expected to be one of
    // vocoderBuckets.
    const std::string& file = bucket == 282 ? ModelNames::LuxTts::vocoder282File : ModelNames::LuxTts::vocoder555File;
    MLModelConfiguration config;
    // The variant plays no part here: vocoders use CPU and GPU even for "ane", unless overridden.
    config.computeUnits = computeUnitsOverride_.value_or(MLComputeUnits::cpuAndGPU);
    // load takes no lock itself, which matters because mutex_ is held and not recursive. If it
    // throws, the map is unchanged and the next request tries again.
    auto model = load(*repoDirectory_, file, config);
    vocoderModels_[bucket] = model;
    return model;
}

// Drops only the store's own references. With the text encoder pointer empty, a later loadIfNeeded
// loads again instead of returning early.
void LuxTtsModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    fmDecoderModel_.reset();
    vocoderModels_.clear();
    loadedTokenizer_.reset();
}

// Empty until loadIfNeeded has found or fetched the files.
std::optional<fs::path> LuxTtsModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

// Only looks, and unlike vocoder() never triggers a load.
bool LuxTtsModelStore::hasVocoder(int bucket) const {
    std::lock_guard lock(mutex_);
    return vocoderModels_.count(bucket) > 0;
}

} // namespace kelvane
