/*
 * Fetches the Canary model files and opens them as one CanaryModels value. The folder is completed
 * first and then read, with the same precision in both steps, so the encoder and decoder names
 * that are opened match those that were fetched. One completeness test serves both the log
 * decision and the downloader's own check. A failure while loading throws, so no partly filled
 * value is returned.
 */
#include "speech/ASR/Canary/CanaryModels.h"

#include "speech/ASR/Canary/CanaryConfig.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelFolder.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLModelConfiguration;

const AppLogger& CanaryModels::logger() {
    static const AppLogger log("CanaryModels");
    return log;
}

fs::path CanaryModels::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

fs::path CanaryModels::download(CanaryPrecision precision, bool force, const DownloadProgressHandler& progressHandler) {
    // Taken before the download, because afterwards the files are there either way and the success
    // message could not tell a fresh fetch from a folder that was already complete. With force it
    // is false without a look at the disk.
    const bool present = !force && modelsExist(modelsRootDirectory() / Repo(Repo::canary1bV2).folderName(), precision);
    const fs::path folder = ModelFolder::download(
        Repo::canary1bV2, modelsRootDirectory(), force, [precision](const fs::path& f) { return modelsExist(f, precision); }, logger(),
        {"Canary models already present at: ", "Downloading Canary models (" + rawValue(precision) + ") from HuggingFace..."},
        progressHandler, rawValue(precision));
    if (!present) logger().info("Successfully downloaded Canary models");
    return folder;
}

std::shared_ptr<tolvek::ml::MLModel> CanaryModels::loadModel(const std::string& name, const fs::path& folder,
                                                             const MLModelConfiguration& configuration) {
    auto model = ModelFolder::loadCompiledOrPackage(folder, name, configuration);
    // The loader reports a missing model as a null pointer. Turning that into an error here keeps
    // null models out of the value that load returns.
    if (!model) throw ASRError::processingFailed("Canary model not found: " + name);
    return model;
}

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision) {
    const MLComputeUnits stackUnits =
        precision == CanaryPrecision::int8 ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    // Only the encoder and decoder names carry the suffix; the preprocessor and projection are
    // opened under one name whatever the precision.
    const std::string suffix = CanaryConfig::fileSuffix(precision);
    CanaryModels models;
    models.preprocessor =
        loadModel(ModelNames::Canary::preprocessor, folder, MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuOnly));
    models.encoder =
        loadModel(ModelNames::Canary::encoder + suffix, folder, MLModelConfigurationUtils::defaultConfiguration(stackUnits));
    models.decoder =
        loadModel(ModelNames::Canary::decoder + suffix, folder, MLModelConfigurationUtils::defaultConfiguration(stackUnits));
    models.projection = loadModel(ModelNames::Canary::projection, folder,
                                  MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine));
    models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::Canary::vocabularyFile);
    logger().info("Loaded Canary (encoder/decoder: " + rawValue(precision) + ")");
    return models;
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler) {
    return load(download(precision, false, progressHandler), precision);
}

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) {
    return ModelCache::incompleteFiles(folder, ModelNames::Canary::requiredModels(precision)).empty();
}

} // namespace kelvane
